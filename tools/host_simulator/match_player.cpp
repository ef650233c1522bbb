#include "host_simulator/match_player.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "base/json_nesting.h"
#include "host_simulator/sim_host.h"
#include "host_simulator/strict_json.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/text.h"

namespace qeltools {
namespace {

// A step's failure: the reason, thrown inside this file only and turned into kError.
struct StepError {
  std::string reason;
};

[[noreturn]] void Fail(const std::string& reason) { throw StepError{reason}; }

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

constexpr uint32_t kPauseSliceMs = 20;

// Owns the UTF-16 buffers of one callback; pointers into it stay valid while it lives.
class TextStore {
 public:
  QelHostText Add(const Json::Value& value, const std::string& what) {
    if (value.isNull()) return nullptr;
    if (!value.isString()) Fail(what + " must be a string or null");
    texts_.push_back(std::make_unique<std::u16string>(platform::FromUtf8(value.asString())));
    return texts_.back()->c_str();
  }
  std::vector<QelHostText>& NewList() {
    lists_.push_back(std::make_unique<std::vector<QelHostText>>());
    return *lists_.back();
  }

 private:
  std::vector<std::unique_ptr<std::u16string>> texts_;
  std::vector<std::unique_ptr<std::vector<QelHostText>>> lists_;
};

// Refuses a member `object` does not know: a misspelt one would otherwise be ignored unseen.
// `where` names the object in messages: "a stage step", "unit 2".
void OnlyMembers(const Json::Value& object, std::initializer_list<const char*> known,
                 const std::string& where) {
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) Fail(std::string("unknown member \"").append(name).append("\" in ").append(where));
  }
}

// JsonCpp's report, "* Line 1, Column 17\n  Missing ',' or '}' in object declaration\n...",
// as a column counted in the script's own line and a reason.
JsonFault ReaderFault(const std::string& errors, size_t columnOffset) {
  JsonFault fault;
  const size_t at = errors.find("Column ");
  if (at != std::string::npos) fault.column = std::strtoul(errors.c_str() + at + 7, nullptr, 10);
  if (fault.column > 0) fault.column += columnOffset;
  const size_t lineEnd = errors.find('\n');
  if (lineEnd != std::string::npos) {
    const size_t start = errors.find_first_not_of(' ', lineEnd + 1);
    const size_t end = errors.find('\n', start);
    if (start != std::string::npos) fault.reason = errors.substr(start, end - start);
  }
  while (!fault.reason.empty() && (fault.reason.back() == '.' || fault.reason.back() == ' ')) {
    fault.reason.pop_back();
  }
  if (fault.reason.empty()) fault.reason = "cannot be read";
  return fault;
}

std::string JsonError(const JsonFault& fault) {
  return "not valid JSON" +
         (fault.column > 0 ? " at column " + std::to_string(fault.column) : std::string()) + ": " +
         fault.reason;
}

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

const Json::Value& Member(const Json::Value& object, const char* name, bool required,
                          const std::string& where) {
  static const Json::Value null;
  if (!object.isMember(name)) {
    if (required) Fail("missing member " + Quoted(name) + " in " + where);
    return null;
  }
  return object[name];
}

// The range of an integer member as the messages give it: "0 to 600000 ms".
struct Range {
  int64_t low;
  int64_t high;
  const char* unit = nullptr;  // "ms", "pixels"; null for a plain count or code

  std::string Text() const {
    return std::to_string(low) + " to " + std::to_string(high) +
           (unit != nullptr ? std::string(" ") + unit : std::string());
  }
};

// A member that must be a whole number within `range`. JsonCpp reads 100.0 and 1e2 as reals that
// it then calls integral; a script that writes them meant something else, so only a number
// written as an integer is taken.
int64_t IntegerIn(const Json::Value& object, const char* name, const Range& range, bool required,
                  const std::string& where, int64_t fallback = 0) {
  const Json::Value& value = Member(object, name, required, where);
  if (value.isNull() && !required) return fallback;
  const std::string subject = Quoted(name) + " in " + where;
  if (value.type() == Json::realValue) {
    Fail(subject + " must be an integer from " + range.Text() +
         ", written without a fraction or exponent");
  }
  if (value.type() != Json::intValue && value.type() != Json::uintValue) {
    Fail(subject + " must be an integer from " + range.Text());
  }
  const bool above = value.type() == Json::uintValue
                         ? value.asUInt64() > static_cast<uint64_t>(range.high)
                         : value.asInt64() > range.high;
  if (above || (value.type() == Json::intValue && value.asInt64() < range.low)) {
    Fail(subject + " is out of range: " + value.asString() + " (" + range.Text() + ")");
  }
  return value.asInt64();
}

// A member that holds any 64-bit signed integer.
int64_t Integer64(const Json::Value& object, const char* name, bool required,
                  const std::string& where) {
  return IntegerIn(object, name,
                   Range{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
                   required, where);
}

bool Boolean(const Json::Value& object, const char* name, bool fallback, const std::string& where) {
  const Json::Value& value = Member(object, name, false, where);
  if (value.isNull()) return fallback;
  if (!value.isBool()) Fail(Quoted(name) + " in " + where + " must be true or false");
  return value.asBool();
}

const Json::Value& ArrayMember(const Json::Value& object, const char* name,
                               const std::string& where) {
  const Json::Value& value = Member(object, name, true, where);
  if (!value.isArray()) Fail(Quoted(name) + " in " + where + " must be an array");
  return value;
}

const std::string& StringMember(const Json::Value& object, const char* name,
                                const std::string& where, std::string* storage) {
  const Json::Value& value = Member(object, name, true, where);
  if (!value.isString()) Fail(Quoted(name) + " in " + where + " must be a string");
  *storage = value.asString();
  return *storage;
}

template <typename F>
void Call(F* slot, const char* name, const std::function<void(F*)>& invoke) {
  if (slot == nullptr) {
    Say(std::string("callback ") + name + " is not set; step skipped");
    return;
  }
  invoke(slot);
}

// The value kinds of docs/match-scripts.md.
constexpr Range k32Bit{std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()};
constexpr Range kInt32{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
constexpr Range kByte{0, 255};
constexpr Range kPixels{0, std::numeric_limits<int32_t>::max(), "pixels"};
constexpr Range kMilliseconds{0, 600000, "ms"};

// "unit 2": the element of a list in messages, counted from 1.
std::string Nth(const char* kind, size_t index) { return kind + (" " + std::to_string(index + 1)); }

}  // namespace

bool MatchPlayer::Pause(uint32_t ms) const {
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    if (Stopped()) return false;
    const uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed >= ms) return true;
    platform::Sleep(std::min(kPauseSliceMs, ms - elapsed));
  }
}

MatchPlayer::Result MatchPlayer::RunLine(const std::string& rawLine, std::string* error) {
  size_t first = rawLine.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || rawLine[first] == '#') return Result::kDone;
  const std::string line = rawLine.substr(first);

  Json::Value step;
  if (!base::JsonNestingWithin(line.data(), line.data() + line.size())) {
    if (error) *error = "nested deeper than " + std::to_string(base::kMaxJsonNesting) + " levels";
    return Result::kError;
  }
  try {
    {
      // Strict JSON: what a reader would let pass (a comment, a trailing comma, a second object,
      // a member given twice, 007) is more likely a mistake in the script than meant. The
      // reader's strict mode covers part of it, FindStrictJsonFault the rest; the fault that
      // comes first in the line is the one reported.
      Json::CharReaderBuilder builder;
      Json::CharReaderBuilder::strictMode(&builder.settings_);
      builder["collectComments"] = false;
      builder["allowTrailingCommas"] = false;
      builder["allowSpecialFloats"] = false;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      JsonFault fault = FindStrictJsonFault(line);
      if (fault.column > 0) fault.column += first;
      if (!reader->parse(line.data(), line.data() + line.size(), &step, &errors)) {
        const JsonFault readerFault = ReaderFault(errors, first);
        if (fault.column == 0 || (readerFault.column > 0 && readerFault.column < fault.column)) {
          fault = readerFault;
        }
      }
      if (!fault.reason.empty()) {
        if (error) *error = JsonError(fault);
        return Result::kError;
      }
    }
    if (!step.isObject()) Fail("a step must be a JSON object");
    if (!step.isMember("step")) Fail("missing member \"step\": every line names its step in it");
    const Json::Value& kindValue = step["step"];
    if (!kindValue.isString()) Fail("\"step\" must be a string");
    const std::string kind = kindValue.asString();
    const std::string what = "a " + kind + " step";
    const QelPluginCallbacks* cb = checkOnly_ ? nullptr : callbacks_;
    const bool act = !checkOnly_;
    auto say = [act](const std::string& text) {
      if (act) Say(text);
    };
    TextStore store;

    if (kind == "stage") {
      OnlyMembers(step, {"step", "roundNumber", "roundIndex", "stageNumber", "state", "phase"},
                  what);
      const auto roundNumber =
          static_cast<uint32_t>(IntegerIn(step, "roundNumber", k32Bit, true, what));
      const auto roundIndex =
          static_cast<uint32_t>(IntegerIn(step, "roundIndex", k32Bit, true, what));
      const auto stageNumber =
          static_cast<uint32_t>(IntegerIn(step, "stageNumber", k32Bit, true, what));
      const auto state = static_cast<uint8_t>(IntegerIn(step, "state", kByte, false, what));
      const auto phase = static_cast<uint8_t>(IntegerIn(step, "phase", kByte, false, what));
      say("stage " + std::to_string(stageNumber) + " round " + std::to_string(roundNumber));
      if (cb)
        Call<void(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t)>(
            cb->OnUpdateStage, "OnUpdateStage",
            [&](auto* f) { f(roundNumber, roundIndex, stageNumber, state, phase); });
    } else if (kind == "traits") {
      OnlyMembers(step, {"step", "traits"}, what);
      const Json::Value& list = ArrayMember(step, "traits", what);
      std::vector<QelHostTrait> traits;
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& t = list[i];
        const std::string where = Nth("trait", i);
        if (!t.isObject()) Fail(where + " must be an object");
        OnlyMembers(t, {"name", "count", "level"}, where);
        QelHostTrait trait{};
        trait.name = store.Add(Member(t, "name", true, where), "\"name\" in " + where);
        trait.count = static_cast<int32_t>(IntegerIn(t, "count", kInt32, true, where));
        trait.level = static_cast<int32_t>(IntegerIn(t, "level", kInt32, true, where));
        traits.push_back(trait);
      }
      say("traits: " + std::to_string(traits.size()));
      if (cb)
        Call<void(const QelHostTrait*, size_t)>(cb->OnActiveTraits, "OnActiveTraits", [&](auto* f) {
          f(traits.empty() ? nullptr : traits.data(), traits.size());
        });
    } else if (kind == "bench") {
      OnlyMembers(step, {"step", "items"}, what);
      const Json::Value& list = ArrayMember(step, "items", what);
      std::vector<QelHostText>& items = store.NewList();
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        items.push_back(store.Add(list[i], Nth("bench item", i)));
      }
      say("bench: " + std::to_string(items.size()));
      if (cb)
        Call<void(const QelHostText*, size_t)>(cb->OnBenchItems, "OnBenchItems", [&](auto* f) {
          f(items.empty() ? nullptr : items.data(), items.size());
        });
    } else if (kind == "army") {
      OnlyMembers(step, {"step", "units"}, what);
      const Json::Value& list = ArrayMember(step, "units", what);
      std::vector<QelHostUnit> units;
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& u = list[i];
        const std::string where = Nth("unit", i);
        if (!u.isObject()) Fail(where + " must be an object");
        OnlyMembers(u, {"nameId", "slot", "location", "level", "equips"}, where);
        QelHostUnit unit{};
        unit.nameId = store.Add(Member(u, "nameId", true, where), "\"nameId\" in " + where);
        unit.slot = static_cast<int32_t>(IntegerIn(u, "slot", kInt32, true, where));
        unit.location = static_cast<uint8_t>(IntegerIn(u, "location", kByte, false, where));
        unit.level = static_cast<uint32_t>(IntegerIn(u, "level", k32Bit, false, where, 1));
        const Json::Value& equips = Member(u, "equips", false, where);
        if (!equips.isNull() && !equips.isArray())
          Fail("\"equips\" in " + where + " must be an array");
        std::vector<QelHostText>& texts = store.NewList();
        for (Json::ArrayIndex k = 0; k < equips.size(); ++k) {
          texts.push_back(store.Add(equips[k], Nth("equip", k) + " of " + where));
        }
        unit.equips = texts.empty() ? nullptr : texts.data();
        unit.equipCount = texts.size();
        units.push_back(unit);
      }
      say("army: " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units"));
      if (cb)
        Call<void(const QelHostUnit*, size_t)>(cb->OnArmyUnits, "OnArmyUnits", [&](auto* f) {
          f(units.empty() ? nullptr : units.data(), units.size());
        });
    } else if (kind == "gameInfo") {
      OnlyMembers(step, {"step", "gameId", "gameMode", "text1", "text2", "entries"}, what);
      QelHostGameInfo info{};
      info.gameId = Integer64(step, "gameId", true, what);
      info.gameMode = static_cast<int32_t>(IntegerIn(step, "gameMode", kInt32, true, what));
      info.text1 = store.Add(Member(step, "text1", false, what), "\"text1\" in " + what);
      info.text2 = store.Add(Member(step, "text2", false, what), "\"text2\" in " + what);
      std::vector<QelHostGameInfoEntry> entries;
      const Json::Value& list = Member(step, "entries", false, what);
      if (!list.isNull() && !list.isArray()) Fail("\"entries\" in " + what + " must be an array");
      for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& e = list[i];
        const std::string where = Nth("entry", i);
        if (!e.isObject()) Fail(where + " must be an object");
        OnlyMembers(e, {"name", "value", "value64"}, where);
        QelHostGameInfoEntry entry{};
        entry.name = store.Add(Member(e, "name", false, where), "\"name\" in " + where);
        entry.value = static_cast<int32_t>(IntegerIn(e, "value", kInt32, false, where));
        entry.value64 = Integer64(e, "value64", false, where);
        entries.push_back(entry);
      }
      info.entries = entries.empty() ? nullptr : entries.data();
      say("game " + std::to_string(info.gameId) + " mode " + std::to_string(info.gameMode));
      if (cb)
        Call<void(const QelHostGameInfo*, size_t)>(cb->OnGameInfo, "OnGameInfo",
                                                   [&](auto* f) { f(&info, entries.size()); });
    } else if (kind == "resize") {
      OnlyMembers(step, {"step", "width", "height", "mode"}, what);
      const auto width = static_cast<int32_t>(IntegerIn(step, "width", kPixels, true, what));
      const auto height = static_cast<int32_t>(IntegerIn(step, "height", kPixels, true, what));
      const auto mode = static_cast<int32_t>(IntegerIn(step, "mode", kInt32, false, what));
      if (act) SimHost::Instance().SetSize(width, height);
      say("window " + std::to_string(width) + "x" + std::to_string(height) + " mode " +
          std::to_string(mode));
      if (cb)
        Call<void(int32_t, int32_t, int32_t)>(cb->OnWindowResize, "OnWindowResize",
                                              [&](auto* f) { f(width, height, mode); });
    } else if (kind == "key") {
      OnlyMembers(step, {"step", "key", "action"}, what);
      const Json::Value& key = Member(step, "key", true, what);
      uint32_t vk = 0;
      if (key.isString() && key.asString() == "F2") {
        vk = platform::kVkF2;
      } else if (key.isString() && (key.asString() == "ESC" || key.asString() == "Escape")) {
        vk = platform::kVkEscape;
      } else {
        Fail("\"key\" in " + what + " must be \"F2\", \"ESC\" or \"Escape\"");
      }
      const Json::Value& action = Member(step, "action", false, what);
      const std::string press = action.isNull()     ? "press"
                                : action.isString() ? action.asString()
                                                    : "";
      if (press != "press" && press != "down" && press != "up") {
        Fail("\"action\" in " + what + " must be \"press\", \"down\" or \"up\"");
      }
      say("key " + key.asString() + " " + press);
      if (act && press != "up") platform::key_source::SendKey(vk, true);
      if (act && press != "down") platform::key_source::SendKey(vk, false);
    } else if (kind == "wait") {
      OnlyMembers(step, {"step", "ms"}, what);
      const auto ms = IntegerIn(step, "ms", kMilliseconds, true, what);
      if (act && !Pause(static_cast<uint32_t>(ms))) return Result::kStopped;
    } else if (kind == "swapChain") {
      OnlyMembers(step, {"step", "present", "width", "height"}, what);
      const bool present = Boolean(step, "present", true, what);
      if (act) SimHost::Instance().SetSwapChainPresent(present);
      if (step.isMember("width") || step.isMember("height")) {
        const auto width = static_cast<int32_t>(IntegerIn(step, "width", kPixels, true, what));
        const auto height = static_cast<int32_t>(IntegerIn(step, "height", kPixels, true, what));
        if (act) SimHost::Instance().SetSize(width, height);
      }
      say(std::string("swap chain ") + (present ? "present" : "gone"));
    } else if (kind == "host") {
      OnlyMembers(step, {"step", "failAddTeam", "failDeleteTeam"}, what);
      const bool failAdd = Boolean(step, "failAddTeam", false, what);
      const bool failDelete = Boolean(step, "failDeleteTeam", false, what);
      if (act) SimHost::Instance().SetFailures(failAdd, failDelete);
    } else if (kind == "print") {
      OnlyMembers(step, {"step", "text"}, what);
      std::string text;
      say(StringMember(step, "text", what, &text));
    } else if (kind == "teams") {
      OnlyMembers(step, {"step"}, what);
      if (!act) return Result::kDone;
      const auto teams = SimHost::Instance().Teams();
      Say("teams: " + std::to_string(teams.size()));
      for (const auto& t : teams) {
        Say("  team " + platform::ToUtf8(t.id) + " name=\"" + platform::ToUtf8(t.name) +
            "\" code=\"" + platform::ToUtf8(t.code) + "\"");
      }
    } else if (kind == "expectTeam") {
      OnlyMembers(step, {"step", "name", "present", "timeoutMs"}, what);
      std::string name;
      StringMember(step, "name", what, &name);
      const bool present = Boolean(step, "present", true, what);
      const auto timeoutMs =
          static_cast<uint32_t>(IntegerIn(step, "timeoutMs", kMilliseconds, false, what, 5000));
      const std::u16string wanted = platform::FromUtf8(name);
      if (!act) return Result::kDone;
      const uint32_t start = platform::GetTickCount();
      for (;;) {
        bool found = false;
        for (const auto& t : SimHost::Instance().Teams()) found = found || t.name == wanted;
        if (found == present) break;
        if (platform::GetTickCount() - start >= timeoutMs) {
          Fail("team \"" + name + "\" " + (present ? "did not appear" : "is still there") +
               " within " + std::to_string(timeoutMs) + " ms");
        }
        if (!Pause(kPauseSliceMs)) return Result::kStopped;
      }
      Say("team \"" + name + "\" " + (present ? "is there" : "is gone"));
    } else if (kind == "quit") {
      OnlyMembers(step, {"step"}, what);
      return Result::kQuit;
    } else {
      Fail("unknown step \"" + kind + "\"");
    }
  } catch (const StepError& e) {
    if (error) *error = e.reason;
    return Result::kError;
  } catch (const std::exception& e) {
    // JsonCpp's own checks throw (Json::Exception); a script must never end the simulator.
    if (error) *error = std::string("cannot be read: ") + e.what();
    return Result::kError;
  }
  return Result::kDone;
}

}  // namespace qeltools
