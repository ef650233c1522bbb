/*
 * Replays a match script one line at a time: a line is parsed as strict JSON, its members are
 * checked, and the step is then carried out through the plug-in's callbacks, the simulated host or
 * the key source. Helpers report a bad step by throwing, and RunLine turns that into an error
 * result with a reason. When only checking, the same validation runs but nothing is called,
 * printed or waited for. Texts and arrays passed to a callback belong to the current RunLine call
 * and die with it. Waiting steps sleep in short slices so that a stop request is noticed soon.
 */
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
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/text.h"

namespace qeltools {
namespace {

// A step's failure: the reason, thrown inside this file only and turned into kError.
struct StepError {
  // Not derived from std::exception, so it needs its own catch clause in RunLine.
  std::string reason;
};

// Marked noreturn, so code after a failed check can rely on the checked condition, as the key step
// does with its key code.
[[noreturn]] void Fail(const std::string& reason) { throw StepError{reason}; }

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

// Upper bound of one sleep, and so roughly the longest time a stop request goes unnoticed; also
// the polling interval of expectTeam.
constexpr uint32_t kPauseSliceMs = 20;

// Owns the UTF-16 buffers of one callback; pointers into it stay valid while it lives.
class TextStore {
 public:
  // Null becomes a null pointer, while an empty string becomes a pointer to an empty text, so a
  // script can send either. `what` only names the value in the error.
  QelHostText Add(const Json::Value& value, const std::string& what) {
    if (value.isNull()) return nullptr;
    if (!value.isString()) Fail(what + " must be a string or null");
    // Each string sits in its own heap object. Stored directly in the vector, a short string could
    // keep its characters inside itself, and its c_str() would dangle once the vector grew.
    texts_.push_back(std::make_unique<std::u16string>(platform::FromUtf8(value.asString())));
    return texts_.back()->c_str();
  }
  // The returned reference stays valid when more lists are added, because the vector moves only
  // the owning pointers. The list's own data() still changes as it grows, so take that pointer
  // after filling it.
  std::vector<QelHostText>& NewList() {
    lists_.push_back(std::make_unique<std::vector<QelHostText>>());
    return *lists_.back();
  }

 private:
  std::vector<std::unique_ptr<std::u16string>> texts_;
  std::vector<std::unique_ptr<std::vector<QelHostText>>> lists_;
};

// Refuses a member `object` does not know: a misspelt one would otherwise be ignored unseen.
void OnlyMembers(const Json::Value& object, std::initializer_list<const char*> known,
                 const std::string& what) {
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) Fail(std::string("unknown member \"").append(name).append("\" in ").append(what));
  }
}

// JsonCpp's report, "* Line 1, Column 17\n  Missing ',' or '}' in object declaration\n...",
// as one line with the column counted in the script's own line.
std::string JsonError(const std::string& errors, size_t columnOffset) {
  // Defaults for a report that lacks the expected shape: column 0 leaves the position out, and an
  // empty reason is replaced by a general one below.
  std::string reason;
  size_t column = 0;
  const size_t at = errors.find("Column ");
  // Skips the 7 characters of "Column " to reach the number; strtoul stops at the first character
  // that is not a digit.
  if (at != std::string::npos) column = std::strtoul(errors.c_str() + at + 7, nullptr, 10);
  const size_t lineEnd = errors.find('\n');
  if (lineEnd != std::string::npos) {
    // The reason is the second line of the report without its indent. If there is none, start is
    // npos, and the test below keeps substr from throwing on it.
    const size_t start = errors.find_first_not_of(' ', lineEnd + 1);
    const size_t end = errors.find('\n', start);
    if (start != std::string::npos) reason = errors.substr(start, end - start);
  }
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  if (reason.empty()) reason = "cannot be read";
  // The parser saw the line without its leading blanks, so their number is added back: with 2
  // blanks in front, its column 17 is shown as column 19.
  return "not valid JSON" +
         (column > 0 ? " at column " + std::to_string(column + columnOffset) : std::string()) +
         ": " + reason;
}

// Tells a missing member from an explicit null only when `required` is set: a missing one fails,
// whereas a null is returned for the caller to accept or refuse.
const Json::Value& Member(const Json::Value& object, const char* name, bool required) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json::Value null;
  if (!object.isMember(name)) {
    if (required) Fail(std::string("missing member \"") + name + "\"");
    return null;
  }
  return object[name];
}

// Reads an integer within low and high, both inclusive. For an optional member a null counts as
// missing and gives the fallback, which is not range checked. A required null fails as not an
// integer. Callers pass a non-negative `high`, on which the unsigned comparison below relies.
int64_t IntegerIn(const Json::Value& object, const char* name, int64_t low, int64_t high,
                  bool required, int64_t fallback = 0) {
  const Json::Value& value = Member(object, name, required);
  if (value.isNull() && !required) return fallback;
  // Goes by value, not by notation: 3.0 is taken as 3, while 3.5 is refused.
  if (!value.isIntegral()) Fail(std::string("\"") + name + "\" must be an integer");
  // Compared as unsigned first, because a number such as 9223372036854775808 does not fit int64_t
  // and asInt64 would throw a less helpful error. Negative numbers skip this test and meet `low`
  // below.
  if (value.isUInt64() && value.asUInt64() > static_cast<uint64_t>(high)) {
    Fail(std::string("\"") + name + "\" is out of range");
  }
  const int64_t number = value.isInt64() ? value.asInt64() : high;
  if (number < low || number > high) Fail(std::string("\"") + name + "\" is out of range");
  return number;
}

// Missing and null both give the fallback; 0, 1 and "true" are refused rather than converted.
bool Boolean(const Json::Value& object, const char* name, bool fallback) {
  const Json::Value& value = Member(object, name, false);
  if (value.isNull()) return fallback;
  if (!value.isBool()) Fail(std::string("\"") + name + "\" must be true or false");
  return value.asBool();
}

// Unlike the optional lists read directly in RunLine, this one must be there and must not be null.
// An empty array is fine.
const Json::Value& ArrayMember(const Json::Value& object, const char* name) {
  const Json::Value& value = Member(object, name, true);
  if (!value.isArray()) Fail(std::string("\"") + name + "\" must be an array");
  return value;
}

// F is spelled out by the callers, since it cannot be deduced from a lambda passed as a
// std::function. A callback the plug-in left unset is reported and skipped, which does not make
// the step an error.
template <typename F>
void Call(F* slot, const char* name, const std::function<void(F*)>& invoke) {
  if (slot == nullptr) {
    Say(std::string("callback ") + name + " is not set; step skipped");
    return;
  }
  invoke(slot);
}

// Held as int64_t so that signed and unsigned 32-bit limits can be mixed in one range without a
// conversion changing their sign.
constexpr int64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

}  // namespace

// True once `ms` have passed, false as soon as a stop is seen. The stop is tested first, so even a
// pause of 0 ms reports it.
bool MatchPlayer::Pause(uint32_t ms) const {
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    if (Stopped()) return false;
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 it gives
    // 16.
    const uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed >= ms) return true;
    // The last slice is cut to what is left: 50 ms are slept as about 20, 20 and 10.
    platform::Sleep(std::min(kPauseSliceMs, ms - elapsed));
  }
}

// Runs one script line. `error` may be null and is written only for kError. Members are checked
// before the callback is called, so a step with a bad member never reaches the plug-in.
MatchPlayer::Result MatchPlayer::RunLine(const std::string& rawLine, std::string* error) {
  // Kept beyond the trimming, since the column in a JSON error is counted from it.
  size_t first = rawLine.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || rawLine[first] == '#') return Result::kDone;
  const std::string line = rawLine.substr(first);

  Json::Value step;
  // Tested on the raw text, before the parser gets to work on the nesting.
  if (!base::JsonNestingWithin(line.data(), line.data() + line.size())) {
    if (error) *error = "nested deeper than " + std::to_string(base::kMaxJsonNesting) + " levels";
    return Result::kError;
  }
  try {
    {
      // Strict JSON: what the reader would let pass (a comment, a second object, a member given
      // twice) is more likely a mistake in the script than meant.
      Json::CharReaderBuilder builder;
      builder["collectComments"] = false;
      builder["allowComments"] = false;
      builder["failIfExtra"] = true;
      builder["rejectDupKeys"] = true;
      // NaN and Infinity are refused, as standard JSON has neither.
      builder["allowSpecialFloats"] = false;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      if (!reader->parse(line.data(), line.data() + line.size(), &step, &errors)) {
        if (error) *error = JsonError(errors, first);
        return Result::kError;
      }
    }
    if (!step.isObject()) Fail("a step must be a JSON object");
    const Json::Value& kindValue = Member(step, "step", true);
    if (!kindValue.isString()) Fail("\"step\" must be a string");
    const std::string kind = kindValue.asString();
    const std::string what = "a " + kind + " step";
    // Null when only checking, which makes the branches skip their callback; `act` guards the
    // other effects in the same way.
    const QelPluginCallbacks* cb = checkOnly_ ? nullptr : callbacks_;
    const bool act = !checkOnly_;
    auto say = [act](const std::string& text) {
      if (act) Say(text);
    };
    // Lives until the step is over, so the pointers handed to a callback hold during the call but
    // not after RunLine returns.
    TextStore store;

    if (kind == "stage") {
      OnlyMembers(step, {"step", "roundNumber", "roundIndex", "stageNumber", "state", "phase"},
                  what);
      // The range from the int32_t minimum to the uint32_t maximum lets a script write the same 32
      // bits either way: -1 and 4294967295 both arrive as 4294967295.
      const auto roundNumber =
          static_cast<uint32_t>(IntegerIn(step, "roundNumber", kI32Min, kU32, true));
      const auto roundIndex =
          static_cast<uint32_t>(IntegerIn(step, "roundIndex", kI32Min, kU32, true));
      const auto stageNumber =
          static_cast<uint32_t>(IntegerIn(step, "stageNumber", kI32Min, kU32, true));
      // Optional, 0 when left out; the range keeps the cast to one byte from losing bits.
      const auto state = static_cast<uint8_t>(IntegerIn(step, "state", 0, 255, false));
      const auto phase = static_cast<uint8_t>(IntegerIn(step, "phase", 0, 255, false));
      say("stage " + std::to_string(stageNumber) + " round " + std::to_string(roundNumber));
      if (cb)
        Call<void(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t)>(
            cb->OnUpdateStage, "OnUpdateStage",
            [&](auto* f) { f(roundNumber, roundIndex, stageNumber, state, phase); });
    } else if (kind == "traits") {
      OnlyMembers(step, {"step", "traits"}, what);
      const Json::Value& list = ArrayMember(step, "traits");
      std::vector<QelHostTrait> traits;
      for (const Json::Value& t : list) {
        if (!t.isObject()) Fail("each trait must be an object");
        OnlyMembers(t, {"name", "count", "level"}, "a trait");
        QelHostTrait trait{};
        // The name must be given but may be null, which reaches the callback as a null pointer.
        trait.name = store.Add(Member(t, "name", true), "trait \"name\"");
        trait.count = static_cast<int32_t>(IntegerIn(t, "count", kI32Min, kI32Max, true));
        trait.level = static_cast<int32_t>(IntegerIn(t, "level", kI32Min, kI32Max, true));
        traits.push_back(trait);
      }
      say("traits: " + std::to_string(traits.size()));
      if (cb)
        Call<void(const QelHostTrait*, size_t)>(cb->OnActiveTraits, "OnActiveTraits", [&](auto* f) {
          // An empty list is passed as null with a count of 0, because data() of an empty vector
          // may or may not be null.
          f(traits.empty() ? nullptr : traits.data(), traits.size());
        });
    } else if (kind == "bench") {
      OnlyMembers(step, {"step", "items"}, what);
      const Json::Value& list = ArrayMember(step, "items");
      // Taken from the store by reference; a plain `auto` here would copy the list.
      std::vector<QelHostText>& items = store.NewList();
      for (const Json::Value& item : list) items.push_back(store.Add(item, "bench item"));
      say("bench: " + std::to_string(items.size()));
      if (cb)
        Call<void(const QelHostText*, size_t)>(cb->OnBenchItems, "OnBenchItems", [&](auto* f) {
          f(items.empty() ? nullptr : items.data(), items.size());
        });
    } else if (kind == "army") {
      OnlyMembers(step, {"step", "units"}, what);
      const Json::Value& list = ArrayMember(step, "units");
      std::vector<QelHostUnit> units;
      for (const Json::Value& u : list) {
        if (!u.isObject()) Fail("each unit must be an object");
        OnlyMembers(u, {"nameId", "slot", "location", "level", "equips"}, "a unit");
        QelHostUnit unit{};
        unit.nameId = store.Add(Member(u, "nameId", true), "unit \"nameId\"");
        unit.slot = static_cast<int32_t>(IntegerIn(u, "slot", kI32Min, kI32Max, true));
        unit.location = static_cast<uint8_t>(IntegerIn(u, "location", 0, 255, false));
        // A unit without a level gets 1, not the usual 0.
        unit.level = static_cast<uint32_t>(IntegerIn(u, "level", kI32Min, kU32, false, 1));
        const Json::Value& equips = Member(u, "equips", false);
        if (!equips.isNull() && !equips.isArray()) Fail("\"equips\" must be an array");
        std::vector<QelHostText>& texts = store.NewList();
        // A null or missing "equips" runs this loop zero times, which leaves a null pointer and a
        // count of 0.
        for (const Json::Value& e : equips) texts.push_back(store.Add(e, "equip"));
        // Taken only after the list is complete, since push_back may move its storage.
        unit.equips = texts.empty() ? nullptr : texts.data();
        unit.equipCount = texts.size();
        units.push_back(unit);
      }
      say("army: " + std::to_string(units.size()) + " units");
      if (cb)
        Call<void(const QelHostUnit*, size_t)>(cb->OnArmyUnits, "OnArmyUnits", [&](auto* f) {
          f(units.empty() ? nullptr : units.data(), units.size());
        });
    } else if (kind == "gameInfo") {
      OnlyMembers(step, {"step", "gameId", "gameMode", "text1", "text2", "entries"}, what);
      QelHostGameInfo info{};
      const Json::Value& gameId = Member(step, "gameId", true);
      // The whole int64_t range is allowed, so the type test is the only check needed.
      if (!gameId.isInt64()) Fail("\"gameId\" must be a 64-bit integer");
      info.gameId = gameId.asInt64();
      info.gameMode = static_cast<int32_t>(IntegerIn(step, "gameMode", kI32Min, kI32Max, true));
      info.text1 = store.Add(Member(step, "text1", false), "\"text1\"");
      info.text2 = store.Add(Member(step, "text2", false), "\"text2\"");
      std::vector<QelHostGameInfoEntry> entries;
      const Json::Value& list = Member(step, "entries", false);
      if (!list.isNull() && !list.isArray()) Fail("\"entries\" must be an array");
      for (const Json::Value& e : list) {
        if (!e.isObject()) Fail("each entry must be an object");
        OnlyMembers(e, {"name", "value", "value64"}, "an entry");
        QelHostGameInfoEntry entry{};
        entry.name = store.Add(Member(e, "name", false), "entry \"name\"");
        entry.value = static_cast<int32_t>(IntegerIn(e, "value", kI32Min, kI32Max, false));
        const Json::Value& v64 = Member(e, "value64", false);
        if (!v64.isNull() && !v64.isInt64()) Fail("\"value64\" must be a 64-bit integer");
        entry.value64 = v64.isNull() ? 0 : v64.asInt64();
        entries.push_back(entry);
      }
      // Set after the loop for the same reason as a unit's equips: adding entries can move them.
      info.entries = entries.empty() ? nullptr : entries.data();
      say("game " + std::to_string(info.gameId) + " mode " + std::to_string(info.gameMode));
      // The count passed along is that of info.entries; there is a single info struct.
      if (cb)
        Call<void(const QelHostGameInfo*, size_t)>(cb->OnGameInfo, "OnGameInfo",
                                                   [&](auto* f) { f(&info, entries.size()); });
    } else if (kind == "resize") {
      OnlyMembers(step, {"step", "width", "height", "mode"}, what);
      const auto width = static_cast<int32_t>(IntegerIn(step, "width", 0, kI32Max, true));
      const auto height = static_cast<int32_t>(IntegerIn(step, "height", 0, kI32Max, true));
      const auto mode = static_cast<int32_t>(IntegerIn(step, "mode", kI32Min, kI32Max, false));
      // The simulated host gets the new size before the callback, so a plug-in that asks for it
      // from inside the callback does not meet the old one.
      if (act) SimHost::Instance().SetSize(width, height);
      say("window " + std::to_string(width) + "x" + std::to_string(height) + " mode " +
          std::to_string(mode));
      if (cb)
        Call<void(int32_t, int32_t, int32_t)>(cb->OnWindowResize, "OnWindowResize",
                                              [&](auto* f) { f(width, height, mode); });
    } else if (kind == "key") {
      OnlyMembers(step, {"step", "key", "action"}, what);
      const Json::Value& key = Member(step, "key", true);
      uint32_t vk = 0;
      if (key.isString() && key.asString() == "F2") {
        vk = platform::kVkF2;
      } else if (key.isString() && (key.asString() == "ESC" || key.asString() == "Escape")) {
        vk = platform::kVkEscape;
      } else {
        Fail("\"key\" must be \"F2\" or \"ESC\"");
      }
      const Json::Value& action = Member(step, "action", false);
      // An action that is neither a string nor null becomes "", which the test below refuses along
      // with unknown words.
      const std::string press = action.isNull()     ? "press"
                                : action.isString() ? action.asString()
                                                    : "";
      if (press != "press" && press != "down" && press != "up") {
        Fail("\"action\" must be \"down\", \"up\" or \"press\"");
      }
      say("key " + key.asString() + " " + press);
      // "press" passes both conditions and sends down, then up. "down" alone sends no release;
      // that takes a later "up" step.
      if (act && press != "up") platform::key_source::SendKey(vk, true);
      if (act && press != "down") platform::key_source::SendKey(vk, false);
    } else if (kind == "wait") {
      OnlyMembers(step, {"step", "ms"}, what);
      const auto ms = IntegerIn(step, "ms", 0, 600000, true);
      // The limit of 600000 ms is ten minutes per step; a stop during the wait ends the step with
      // kStopped, not with an error.
      if (act && !Pause(static_cast<uint32_t>(ms))) return Result::kStopped;
    } else if (kind == "swapChain") {
      OnlyMembers(step, {"step", "present", "width", "height"}, what);
      const bool present = Boolean(step, "present", true);
      if (act) SimHost::Instance().SetSwapChainPresent(present);
      // Either size member makes both required: a width without a height fails. With neither, the
      // size stays as it is.
      if (step.isMember("width") || step.isMember("height")) {
        const auto width = static_cast<int32_t>(IntegerIn(step, "width", 0, kI32Max, true));
        const auto height = static_cast<int32_t>(IntegerIn(step, "height", 0, kI32Max, true));
        if (act) SimHost::Instance().SetSize(width, height);
      }
      say(std::string("swap chain ") + (present ? "present" : "gone"));
    } else if (kind == "host") {
      OnlyMembers(step, {"step", "failAddTeam", "failDeleteTeam"}, what);
      // A flag left out is set to false, so a step with no flags at all switches both failures off
      // again.
      const bool failAdd = Boolean(step, "failAddTeam", false);
      const bool failDelete = Boolean(step, "failDeleteTeam", false);
      if (act) SimHost::Instance().SetFailures(failAdd, failDelete);
    } else if (kind == "print") {
      OnlyMembers(step, {"step", "text"}, what);
      const Json::Value& text = Member(step, "text", true);
      if (!text.isString()) Fail("\"text\" must be a string");
      say(text.asString());
    } else if (kind == "teams") {
      OnlyMembers(step, {"step"}, what);
      // The member check above still applies when only checking; just the listing is left out.
      if (!act) return Result::kDone;
      const auto teams = SimHost::Instance().Teams();
      Say("teams: " + std::to_string(teams.size()));
      for (const auto& t : teams) {
        Say("  team " + platform::ToUtf8(t.id) + " name=\"" + platform::ToUtf8(t.name) +
            "\" code=\"" + platform::ToUtf8(t.code) + "\"");
      }
    } else if (kind == "expectTeam") {
      OnlyMembers(step, {"step", "name", "present", "timeoutMs"}, what);
      const Json::Value& name = Member(step, "name", true);
      if (!name.isString()) Fail("\"name\" must be a string");
      const bool present = Boolean(step, "present", true);
      const auto timeoutMs =
          static_cast<uint32_t>(IntegerIn(step, "timeoutMs", 0, 600000, false, 5000));
      const std::u16string wanted = platform::FromUtf8(name.asString());
      // Everything the script controls has been validated by now; what follows needs a running
      // host.
      if (!act) return Result::kDone;
      const uint32_t start = platform::GetTickCount();
      for (;;) {
        bool found = false;
        for (const auto& t : SimHost::Instance().Teams()) found = found || t.name == wanted;
        // One loop serves both directions: with "present" false it waits until no team has the
        // name. A condition that already holds ends the step without a pause.
        if (found == present) break;
        // Tested only after a look that did not match, so a timeout of 0 still looks once. With 50
        // ms and looks about 20 ms apart, the step fails at the first miss at or after 50 ms.
        if (platform::GetTickCount() - start >= timeoutMs) {
          Fail("team \"" + name.asString() + "\" " +
               (present ? "did not appear" : "is still there") + " within " +
               std::to_string(timeoutMs) + " ms");
        }
        if (!Pause(kPauseSliceMs)) return Result::kStopped;
      }
      Say("team \"" + name.asString() + "\" " + (present ? "is there" : "is gone"));
    } else if (kind == "quit") {
      OnlyMembers(step, {"step"}, what);
      // Returned when only checking as well, so the caller sees the end of the script in both
      // modes.
      return Result::kQuit;
    } else {
      // Also reached when only checking, so a misspelt step name is found without running the
      // script.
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
  // Reached by steps that ran to their end, including those whose callback was not set.
  return Result::kDone;
}

}  // namespace qeltools
