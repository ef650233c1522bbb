// The match state the benchmarks deliver: a full army, traits and bench, with some non-ASCII
// text so the conversions do real work.
#pragma once

#include <json/value.h>

#include "core/qel_records.h"

QelUnitList BenchArmy();     // 10 units with 3 equips each
QelTraitList BenchTraits();  // 8 traits
QelBenchList BenchBench();   // 9 items
// The same "armyUnits" message BuildArmyUnits writes, as a Json::Value.
Json::Value BenchArmyValue(const QelUnitList& units);
