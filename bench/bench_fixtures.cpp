/*
 * Builds sample data from loop indexes alone, so each call yields the same input. The list
 * builders return fresh records by value, and the last function turns a unit list into a JsonCpp
 * tree. It converts UTF-16 names to UTF-8 on the way, so a timed loop that calls it pays for that
 * too.
 */
#include "bench_fixtures.h"

#include "core/text_conversion.h"

QelUnitList BenchArmy() {
  QelUnitList units;
  for (int i = 0; i < 10; ++i) {
    QelUnit u;
    // Names run from A to J; only index 3 gets the CJK suffix, as TFT_Unit_D_小龙.
    u.nameId = u"TFT_Unit_" + std::u16string(1, static_cast<char16_t>(u'A' + i)) +
               (i == 3 ? u"_\u5c0f\u9f99" : u"");
    u.slot = i;
    u.location = static_cast<uint8_t>(i % 3);
    u.level = static_cast<uint32_t>(1 + i % 3);
    for (int e = 0; e < 3; ++e) {
      u.equips.push_back(u"TFT_Item_" + std::u16string(1, static_cast<char16_t>(u'0' + e)) +
                         u"_BlueBuff");
    }
    units.push_back(u);
  }
  return units;
}

QelTraitList BenchTraits() {
  QelTraitList traits;
  for (int i = 0; i < 8; ++i) {
    traits.push_back({u"Set_Trait_" + std::u16string(1, static_cast<char16_t>(u'A' + i)), i + 1, i % 4});
  }
  return traits;
}

QelBenchList BenchBench() {
  QelBenchList bench;
  for (int i = 0; i < 9; ++i) {
    bench.push_back(u"TFT_Bench_" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
  }
  return bench;
}

Json::Value BenchArmyValue(const QelUnitList& units) {
  Json::Value message(Json::objectValue);
  message["type"] = "armyUnits";
  Json::Value& list = message["units"] = Json::Value(Json::arrayValue);
  for (const QelUnit& u : units) {
    Json::Value unit(Json::objectValue);
    // Assigned even when the unit has no equips, so the key then holds an empty array, not null.
    Json::Value& equips = unit["equips"] = Json::Value(Json::arrayValue);
    for (const std::u16string& e : u.equips) equips.append(WideToUtf8(e));
    unit["level"] = static_cast<int32_t>(u.level);
    unit["location"] = u.location;
    unit["nameId"] = WideToUtf8(u.nameId);
    unit["slot"] = u.slot;
    // append stores a copy, so the unit must be complete by here.
    list.append(unit);
  }
  return message;
}
