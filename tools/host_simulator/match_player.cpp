/*
 * Turns one line of a script into one action of the simulated host. RunLine skips blank and '#'
 * lines, refuses lines nested too deep, parses the rest as strict JSON and picks a handler by the
 * "step" member. The handler checks the members and, unless only checking, updates SimHost, sends
 * keys, waits or passes the data to the plug-in's callbacks. A Step carries the parsed object, the
 * callbacks and the text buffers for that one line, so pointers handed to a callback come from
 * storage that ends with the line. Helpers report a bad script by throwing, and RunLine turns that
 * into kError and a message.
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
#include "host_simulator/strict_json.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/text.h"

namespace qeltools {
namespace {

// A step's failure: the reason, thrown inside this file only and turned into kError.
struct StepError {
  // Not derived from std::exception, so RunLine needs its own catch clause for it and can give
  // this text without the "cannot be read" prefix.
  std::string reason;
};

// Being noreturn lets callers end a branch with it: StepHandler needs no return after its last
// Fail, and RunKey may go on using `vk`.
[[noreturn]] void Fail(const std::string& reason) { throw StepError{reason}; }

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  // Output to a pipe or file is normally buffered in blocks; flushing each line keeps it visible
  // while a step waits, and keeps it from being lost if the process dies in a later step.
  std::fflush(stdout);
}

// The longest single sleep of Pause, hence roughly how late a stop request is noticed; also the
// gap between two looks at the team list in RunExpectTeam.
constexpr uint32_t kPauseSliceMs = 20;

// Owns the UTF-16 buffers of one callback; pointers into it stay valid while it lives.
class TextStore {
 public:
  // Null gives a null pointer and stores nothing, so even a member that must be present may be
  // written as null. `what` is only used to name the value in the failure message.
  QelHostText Add(const Json::Value& value, const std::string& what) {
    if (value.isNull()) return nullptr;
    if (!value.isString()) Fail(what + " must be a string or null");
    texts_.push_back(std::make_unique<std::u16string>(platform::FromUtf8(value.asString())));
    return texts_.back()->c_str();
  }
  // The returned reference survives later calls, because growing `lists_` moves only the owning
  // pointers. Its data() pointer does not survive a push_back, so take that once the list is
  // filled.
  std::vector<QelHostText>& NewList() {
    lists_.push_back(std::make_unique<std::vector<QelHostText>>());
    return *lists_.back();
  }

 private:
  // Each string sits in its own allocation. Stored by value, a short string keeps its characters
  // inside the object, and growth of the vector would leave the pointers already given out
  // dangling.
  std::vector<std::unique_ptr<std::u16string>> texts_;
  std::vector<std::unique_ptr<std::vector<QelHostText>>> lists_;
};

// Refuses a member `object` does not know: a misspelt one would otherwise be ignored unseen.
// `where` names the object in messages: "a stage step", "unit 2".
void OnlyMembers(const Json::Value& object, std::initializer_list<const char*> known,
                 const std::string& where) {
  // Handlers pass the whole step object, so their lists of known names have to include "step"
  // itself.
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) Fail(std::string("unknown member \"").append(name).append("\" in ").append(where));
  }
}

// JsonCpp's report, "* Line 1, Column 17\n  Missing ',' or '}' in object declaration\n...",
// as a column counted in the script's own line and a reason.
JsonFault ReaderFault(const std::string& errors, size_t columnOffset) {
  // Column 0 means that the position is unknown. JsonError then leaves it out, and ReadStrictJson
  // lets no other fault lose to it.
  JsonFault fault;
  const size_t at = errors.find("Column ");
  // The 7 skips the length of "Column "; strtoul then stops at the first character that is no
  // digit.
  if (at != std::string::npos) fault.column = std::strtoul(errors.c_str() + at + 7, nullptr, 10);
  // The reader saw the line without its leading blanks. With 4 blanks cut off, its column 17
  // becomes column 21 of the script's line. An unknown column stays 0.
  if (fault.column > 0) fault.column += columnOffset;
  const size_t lineEnd = errors.find('\n');
  if (lineEnd != std::string::npos) {
    // The reason is the second line of the report without its indent. If there is no further
    // newline, `end` is npos and substr takes everything that is left.
    const size_t start = errors.find_first_not_of(' ', lineEnd + 1);
    const size_t end = errors.find('\n', start);
    if (start != std::string::npos) fault.reason = errors.substr(start, end - start);
  }
  while (!fault.reason.empty() && (fault.reason.back() == '.' || fault.reason.back() == ' ')) {
    fault.reason.pop_back();
  }
  // The reason must not stay empty: ReadStrictJson takes an empty reason as success, so a report
  // of an unexpected form would pass for a valid line.
  if (fault.reason.empty()) fault.reason = "cannot be read";
  return fault;
}

std::string JsonError(const JsonFault& fault) {
  return "not valid JSON" +
         (fault.column > 0 ? " at column " + std::to_string(fault.column) : std::string()) + ": " +
         fault.reason;
}

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

// Returns a reference into `object`, or a shared null if an optional member is absent. `required`
// tests presence only: a member written as null passes, and the caller has to judge its type.
const Json::Value& Member(const Json::Value& object, const char* name, bool required,
                          const std::string& where) {
  // Static because the function returns a reference to it; a local null would be gone by the time
  // the caller looks.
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
  // For an optional member an explicit null counts as absent and gives the fallback. For a
  // required one null falls through to the type check and fails there.
  if (value.isNull() && !required) return fallback;
  const std::string subject = Quoted(name) + " in " + where;
  if (value.type() == Json::realValue) {
    Fail(subject + " must be an integer from " + range.Text() +
         ", written without a fraction or exponent");
  }
  if (value.type() != Json::intValue && value.type() != Json::uintValue) {
    Fail(subject + " must be an integer from " + range.Text());
  }
  // An unsigned value is compared as unsigned, since asInt64 throws above the signed maximum. With
  // the full 64-bit range, 9223372036854775808 is thus reported as out of range instead of raising
  // a JsonCpp exception.
  const bool above = value.type() == Json::uintValue
                         ? value.asUInt64() > static_cast<uint64_t>(range.high)
                         : value.asInt64() > range.high;
  // The lower bound is tested for signed values only. An unsigned one cannot be negative, and the
  // ranges used here start at 0 or below.
  if (above || (value.type() == Json::intValue && value.asInt64() < range.low)) {
    Fail(subject + " is out of range: " + value.asString() + " (" + range.Text() + ")");
  }
  // Cannot overflow: the value is at most range.high, which is itself an int64_t.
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

// asString returns a temporary, so the text is kept in the caller's `storage`. The returned
// reference points there and lives as long as that string does.
const std::string& StringMember(const Json::Value& object, const char* name,
                                const std::string& where, std::string* storage) {
  const Json::Value& value = Member(object, name, true, where);
  if (!value.isString()) Fail(Quoted(name) + " in " + where + " must be a string");
  *storage = value.asString();
  return *storage;
}

// Callers name F explicitly, because it cannot be deduced from a lambda passed as a std::function.
// A callback the plug-in left null is reported and skipped, which does not fail the step.
template <typename F>
void Call(F* slot, const char* name, const std::function<void(F*)>& invoke) {
  if (slot == nullptr) {
    Say(std::string("callback ") + name + " is not set; step skipped");
    return;
  }
  invoke(slot);
}

// A list to a callback that takes an array and its length: an empty list as a null array.
template <typename T>
void CallWithList(void (*slot)(const T*, size_t), const char* name, const std::vector<T>& list) {
  Call<void(const T*, size_t)>(
      slot, name, [&](auto* f) { f(list.empty() ? nullptr : list.data(), list.size()); });
}

// The value kinds of docs/match-scripts.md.
constexpr Range k32Bit{std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()};
constexpr Range kInt32{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
constexpr Range kByte{0, 255};
constexpr Range kPixels{0, std::numeric_limits<int32_t>::max(), "pixels"};
// The upper limit is ten minutes. It also keeps a checked value well inside uint32_t, the type
// that Pause takes.
constexpr Range kMilliseconds{0, 600000, "ms"};

// "unit 2": the element of a list in messages, counted from 1.
std::string Nth(const char* kind, size_t index) { return kind + (" " + std::to_string(index + 1)); }

// Strict JSON: what a reader would let pass (a comment, a trailing comma, a second object, a
// member given twice, 007) is more likely a mistake in the script than meant. The reader's
// strict mode covers part of it, FindStrictJsonFault the rest; the fault that comes first in the
// line is the one reported. `line` starts at column `first` + 1 of the script's line.
bool ReadStrictJson(const std::string& line, size_t first, Json::Value* out, std::string* error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Both checks run on the same text, even if this one already found a fault, so that their
  // columns can be compared below.
  JsonFault fault = FindStrictJsonFault(line);
  if (fault.column > 0) fault.column += first;
  if (!reader->parse(line.data(), line.data() + line.size(), out, &errors)) {
    const JsonFault readerFault = ReaderFault(errors, first);
    // The reader's fault wins if it is the only one or lies further left. With the strict fault at
    // column 9 and the reader's at 12, the one at 9 stays; on a tie the strict fault stays too.
    if (fault.column == 0 || (readerFault.column > 0 && readerFault.column < fault.column)) {
      fault = readerFault;
    }
  }
  if (fault.reason.empty()) return true;
  if (error) *error = JsonError(fault);
  return false;
}

// One step as its handler gets it. `cb` is null when only checking (or without a plug-in), and
// `act` is false when only checking: nothing is then changed, waited for or printed.
struct Step {
  // A reference to the object that RunLine holds, which therefore has to outlive the Step.
  const Json::Value& object;
  const std::string what;  // "a stage step", for messages
  const QelPluginCallbacks* cb;
  // Not the same as `cb` being set: without a plug-in a step still acts, so sizes change, keys are
  // sent and waits take their time.
  bool act;
  std::function<bool(uint32_t)> pause;  // MatchPlayer::Pause
  TextStore store;

  // Hides the free function of the same name, hence the qualified call inside; an unqualified one
  // would call itself.
  void Say(const std::string& text) const {
    if (act) qeltools::Say(text);
  }
};

using Result = MatchPlayer::Result;
using StepRun = Result (*)(Step&);

Result RunStage(Step& s) {
  OnlyMembers(s.object, {"step", "roundNumber", "roundIndex", "stageNumber", "state", "phase"},
              s.what);
  // k32Bit takes both the signed and the unsigned way of writing 32 bits, and the cast keeps the
  // bit pattern: -1 and 4294967295 both arrive as 4294967295.
  const auto roundNumber =
      static_cast<uint32_t>(IntegerIn(s.object, "roundNumber", k32Bit, true, s.what));
  const auto roundIndex =
      static_cast<uint32_t>(IntegerIn(s.object, "roundIndex", k32Bit, true, s.what));
  const auto stageNumber =
      static_cast<uint32_t>(IntegerIn(s.object, "stageNumber", k32Bit, true, s.what));
  // Optional: left out or null, it is passed as 0, and so is "phase" below.
  const auto state = static_cast<uint8_t>(IntegerIn(s.object, "state", kByte, false, s.what));
  const auto phase = static_cast<uint8_t>(IntegerIn(s.object, "phase", kByte, false, s.what));
  s.Say("stage " + std::to_string(stageNumber) + " round " + std::to_string(roundNumber));
  if (s.cb)
    Call<void(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t)>(
        s.cb->OnUpdateStage, "OnUpdateStage",
        [&](auto* f) { f(roundNumber, roundIndex, stageNumber, state, phase); });
  return Result::kDone;
}

Result RunTraits(Step& s) {
  OnlyMembers(s.object, {"step", "traits"}, s.what);
  const Json::Value& list = ArrayMember(s.object, "traits", s.what);
  std::vector<QelHostTrait> traits;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& t = list[i];
    const std::string where = Nth("trait", i);
    if (!t.isObject()) Fail(where + " must be an object");
    OnlyMembers(t, {"name", "count", "level"}, where);
    // The texts go into the step's store and not into this loop, since the callback gets them only
    // after the whole list has been read.
    QelHostTrait trait{};
    trait.name = s.store.Add(Member(t, "name", true, where), "\"name\" in " + where);
    trait.count = static_cast<int32_t>(IntegerIn(t, "count", kInt32, true, where));
    trait.level = static_cast<int32_t>(IntegerIn(t, "level", kInt32, true, where));
    traits.push_back(trait);
  }
  s.Say("traits: " + std::to_string(traits.size()));
  if (s.cb) CallWithList(s.cb->OnActiveTraits, "OnActiveTraits", traits);
  return Result::kDone;
}

Result RunBench(Step& s) {
  OnlyMembers(s.object, {"step", "items"}, s.what);
  const Json::Value& list = ArrayMember(s.object, "items", s.what);
  std::vector<QelHostText>& items = s.store.NewList();
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    items.push_back(s.store.Add(list[i], Nth("bench item", i)));
  }
  s.Say("bench: " + std::to_string(items.size()));
  if (s.cb) CallWithList(s.cb->OnBenchItems, "OnBenchItems", items);
  return Result::kDone;
}

// One unit of an army step; its texts live in `store`.
QelHostUnit ReadUnit(const Json::Value& u, const std::string& where, TextStore& store) {
  if (!u.isObject()) Fail(where + " must be an object");
  OnlyMembers(u, {"nameId", "slot", "location", "level", "equips"}, where);
  QelHostUnit unit{};
  unit.nameId = store.Add(Member(u, "nameId", true, where), "\"nameId\" in " + where);
  unit.slot = static_cast<int32_t>(IntegerIn(u, "slot", kInt32, true, where));
  unit.location = static_cast<uint8_t>(IntegerIn(u, "location", kByte, false, where));
  // A unit without "level" gets 1, unlike the other optional numbers here, which become 0.
  unit.level = static_cast<uint32_t>(IntegerIn(u, "level", k32Bit, false, where, 1));
  const Json::Value& equips = Member(u, "equips", false, where);
  if (!equips.isNull() && !equips.isArray()) Fail("\"equips\" in " + where + " must be an array");
  std::vector<QelHostText>& texts = store.NewList();
  // A null "equips" has size 0, so the loop is skipped and the unit gets a null pointer and a
  // count of 0.
  for (Json::ArrayIndex k = 0; k < equips.size(); ++k) {
    texts.push_back(store.Add(equips[k], Nth("equip", k) + " of " + where));
  }
  // Taken only after the last push_back, which may move the array. The list belongs to the store,
  // so the pointer holds while further units are read and until the step ends.
  unit.equips = texts.empty() ? nullptr : texts.data();
  unit.equipCount = texts.size();
  return unit;
}

Result RunArmy(Step& s) {
  OnlyMembers(s.object, {"step", "units"}, s.what);
  const Json::Value& list = ArrayMember(s.object, "units", s.what);
  std::vector<QelHostUnit> units;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    units.push_back(ReadUnit(list[i], Nth("unit", i), s.store));
  }
  s.Say("army: " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units"));
  if (s.cb) CallWithList(s.cb->OnArmyUnits, "OnArmyUnits", units);
  return Result::kDone;
}

// One entry of a gameInfo step; its name lives in `store`.
QelHostGameInfoEntry ReadEntry(const Json::Value& e, const std::string& where, TextStore& store) {
  if (!e.isObject()) Fail(where + " must be an object");
  OnlyMembers(e, {"name", "value", "value64"}, where);
  // Nothing is required in an entry: `{}` gives a null name and zeros. "value" and "value64" are
  // read independently, and neither is filled from the other.
  QelHostGameInfoEntry entry{};
  entry.name = store.Add(Member(e, "name", false, where), "\"name\" in " + where);
  entry.value = static_cast<int32_t>(IntegerIn(e, "value", kInt32, false, where));
  entry.value64 = Integer64(e, "value64", false, where);
  return entry;
}

Result RunGameInfo(Step& s) {
  OnlyMembers(s.object, {"step", "gameId", "gameMode", "text1", "text2", "entries"}, s.what);
  QelHostGameInfo info{};
  info.gameId = Integer64(s.object, "gameId", true, s.what);
  info.gameMode = static_cast<int32_t>(IntegerIn(s.object, "gameMode", kInt32, true, s.what));
  info.text1 = s.store.Add(Member(s.object, "text1", false, s.what), "\"text1\" in " + s.what);
  info.text2 = s.store.Add(Member(s.object, "text2", false, s.what), "\"text2\" in " + s.what);
  std::vector<QelHostGameInfoEntry> entries;
  const Json::Value& list = Member(s.object, "entries", false, s.what);
  if (!list.isNull() && !list.isArray()) Fail("\"entries\" in " + s.what + " must be an array");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    entries.push_back(ReadEntry(list[i], Nth("entry", i), s.store));
  }
  // Set after the loop, when the vector no longer grows. The entry count is not stored in `info`
  // but goes to the callback as its second argument.
  info.entries = entries.empty() ? nullptr : entries.data();
  s.Say("game " + std::to_string(info.gameId) + " mode " + std::to_string(info.gameMode));
  if (s.cb)
    Call<void(const QelHostGameInfo*, size_t)>(s.cb->OnGameInfo, "OnGameInfo",
                                               [&](auto* f) { f(&info, entries.size()); });
  return Result::kDone;
}

Result RunResize(Step& s) {
  OnlyMembers(s.object, {"step", "width", "height", "mode"}, s.what);
  const auto width = static_cast<int32_t>(IntegerIn(s.object, "width", kPixels, true, s.what));
  const auto height = static_cast<int32_t>(IntegerIn(s.object, "height", kPixels, true, s.what));
  const auto mode = static_cast<int32_t>(IntegerIn(s.object, "mode", kInt32, false, s.what));
  // The host gets the new size before the callback runs, so a plug-in that asks for it from inside
  // the callback does not find the old one.
  if (s.act) SimHost::Instance().SetSize(width, height);
  s.Say("window " + std::to_string(width) + "x" + std::to_string(height) + " mode " +
        std::to_string(mode));
  if (s.cb)
    Call<void(int32_t, int32_t, int32_t)>(s.cb->OnWindowResize, "OnWindowResize",
                                          [&](auto* f) { f(width, height, mode); });
  return Result::kDone;
}

Result RunKey(Step& s) {
  OnlyMembers(s.object, {"step", "key", "action"}, s.what);
  const Json::Value& key = Member(s.object, "key", true, s.what);
  uint32_t vk = 0;
  if (key.isString() && key.asString() == "F2") {
    vk = platform::kVkF2;
  } else if (key.isString() && (key.asString() == "ESC" || key.asString() == "Escape")) {
    vk = platform::kVkEscape;
  } else {
    Fail("\"key\" in " + s.what + " must be \"F2\", \"ESC\" or \"Escape\"");
  }
  const Json::Value& action = Member(s.object, "action", false, s.what);
  // An action that is neither null nor a string becomes "", which the check below refuses with the
  // same message as an unknown word.
  const std::string press = action.isNull() ? "press" : action.isString() ? action.asString() : "";
  if (press != "press" && press != "down" && press != "up") {
    Fail("\"action\" in " + s.what + " must be \"press\", \"down\" or \"up\"");
  }
  s.Say("key " + key.asString() + " " + press);
  // "press" passes both conditions and sends down, then up; "down" passes only the first and "up"
  // only the second.
  if (s.act && press != "up") platform::key_source::SendKey(vk, true);
  if (s.act && press != "down") platform::key_source::SendKey(vk, false);
  return Result::kDone;
}

Result RunWait(Step& s) {
  OnlyMembers(s.object, {"step", "ms"}, s.what);
  const auto ms = IntegerIn(s.object, "ms", kMilliseconds, true, s.what);
  // When only checking, the range of "ms" is still verified but no time passes. A wait of 0 still
  // looks for a stop request once.
  if (s.act && !s.pause(static_cast<uint32_t>(ms))) return Result::kStopped;
  return Result::kDone;
}

Result RunSwapChain(Step& s) {
  OnlyMembers(s.object, {"step", "present", "width", "height"}, s.what);
  const bool present = Boolean(s.object, "present", true, s.what);
  if (s.act) SimHost::Instance().SetSwapChainPresent(present);
  // Width and height are optional only as a pair: naming one makes both required, so "width" alone
  // fails with a missing "height". With neither, the size stays as it was. No callback is called
  // for this step.
  if (s.object.isMember("width") || s.object.isMember("height")) {
    const auto width = static_cast<int32_t>(IntegerIn(s.object, "width", kPixels, true, s.what));
    const auto height = static_cast<int32_t>(IntegerIn(s.object, "height", kPixels, true, s.what));
    if (s.act) SimHost::Instance().SetSize(width, height);
  }
  s.Say(std::string("swap chain ") + (present ? "present" : "gone"));
  return Result::kDone;
}

Result RunHost(Step& s) {
  OnlyMembers(s.object, {"step", "failAddTeam", "failDeleteTeam"}, s.what);
  const bool failAdd = Boolean(s.object, "failAddTeam", false, s.what);
  const bool failDelete = Boolean(s.object, "failDeleteTeam", false, s.what);
  // Sets both flags each time, with a missing one as false. A step with only "failAddTeam"
  // therefore clears an earlier "failDeleteTeam", and a step with neither clears both.
  if (s.act) SimHost::Instance().SetFailures(failAdd, failDelete);
  return Result::kDone;
}

Result RunPrint(Step& s) {
  OnlyMembers(s.object, {"step", "text"}, s.what);
  std::string text;
  s.Say(StringMember(s.object, "text", s.what, &text));
  return Result::kDone;
}

Result RunTeams(Step& s) {
  OnlyMembers(s.object, {"step"}, s.what);
  // Leaves before the host is asked for its teams; the member check above has been done by then.
  if (!s.act) return Result::kDone;
  const auto teams = SimHost::Instance().Teams();
  s.Say("teams: " + std::to_string(teams.size()));
  for (const auto& t : teams) {
    s.Say("  team " + platform::ToUtf8(t.id) + " name=\"" + platform::ToUtf8(t.name) +
          "\" code=\"" + platform::ToUtf8(t.code) + "\"");
  }
  return Result::kDone;
}

Result RunExpectTeam(Step& s) {
  OnlyMembers(s.object, {"step", "name", "present", "timeoutMs"}, s.what);
  std::string name;
  StringMember(s.object, "name", s.what, &name);
  const bool present = Boolean(s.object, "present", true, s.what);
  // The limit for the wait, 5000 ms if not given. With 0 the teams are looked at once and the step
  // passes or fails straight away.
  const auto timeoutMs =
      static_cast<uint32_t>(IntegerIn(s.object, "timeoutMs", kMilliseconds, false, s.what, 5000));
  if (!s.act) return Result::kDone;
  const std::u16string wanted = platform::FromUtf8(name);
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    bool found = false;
    // Compares the whole name exactly, in UTF-16. The list is fetched anew on each round, as the
    // teams may change while the step waits.
    for (const auto& t : SimHost::Instance().Teams()) found = found || t.name == wanted;
    // With "present" false the same loop waits for the team to go: it ends as soon as no team has
    // the name.
    if (found == present) break;
    // The unsigned difference stays right when the tick counter wraps: from 4294967290 to 10 it
    // gives 16. The deadline is tested after the look at the teams, so a team that turns up during
    // the last pause still counts.
    if (platform::GetTickCount() - start >= timeoutMs) {
      Fail("team \"" + name + "\" " + (present ? "did not appear" : "is still there") + " within " +
           std::to_string(timeoutMs) + " ms");
    }
    if (!s.pause(kPauseSliceMs)) return Result::kStopped;
  }
  s.Say("team \"" + name + "\" " + (present ? "is there" : "is gone"));
  return Result::kDone;
}

Result RunQuit(Step& s) {
  OnlyMembers(s.object, {"step"}, s.what);
  // Returned when only checking as well, so the caller has to decide whether to go on to the lines
  // after it.
  return Result::kQuit;
}

// The steps by the name in their "step" member (docs/match-scripts.md).
struct StepKind {
  const char* name;
  StepRun run;
};
// The single place that ties a step's name to its handler. A new step needs an entry here, or
// StepHandler reports its name as unknown.
constexpr StepKind kStepKinds[] = {
    // clang-format off
    {"stage", RunStage},
    {"traits", RunTraits},
    {"bench", RunBench},
    {"army", RunArmy},
    {"gameInfo", RunGameInfo},
    {"resize", RunResize},
    {"key", RunKey},
    {"wait", RunWait},
    {"swapChain", RunSwapChain},
    {"host", RunHost},
    {"print", RunPrint},
    {"teams", RunTeams},
    {"expectTeam", RunExpectTeam},
    {"quit", RunQuit},
    // clang-format on
};

// The handler of the step `object` names.
StepRun StepHandler(const Json::Value& object, std::string* kind) {
  if (!object.isObject()) Fail("a step must be a JSON object");
  if (!object.isMember("step")) Fail("missing member \"step\": every line names its step in it");
  const Json::Value& kindValue = object["step"];
  if (!kindValue.isString()) Fail("\"step\" must be a string");
  *kind = kindValue.asString();
  for (const StepKind& known : kStepKinds) {
    if (*kind == known.name) return known.run;
  }
  Fail("unknown step \"" + *kind + "\"");
}

}  // namespace

// Returns false if a stop was requested, true once `ms` have passed. The stop is tested first, so
// it wins even if the time is already up.
bool MatchPlayer::Pause(uint32_t ms) const {
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    if (Stopped()) return false;
    const uint32_t elapsed = platform::GetTickCount() - start;
    if (elapsed >= ms) return true;
    // Never sleeps past the end: 50 ms become sleeps of about 20, 20 and 10. The subtraction
    // cannot wrap, because `elapsed` is below `ms` here.
    platform::Sleep(std::min(kPauseSliceMs, ms - elapsed));
  }
}

MatchPlayer::Result MatchPlayer::RunLine(const std::string& rawLine, std::string* error) {
  // Kept beyond the trimming: ReadStrictJson adds it to the columns it reports, so that they count
  // from the start of the raw line.
  const size_t first = rawLine.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || rawLine[first] == '#') return Result::kDone;
  const std::string line = rawLine.substr(first);
  // Done before the line goes to the parser, so a line nested too deep gets this message and is
  // not parsed at all.
  if (!base::JsonNestingWithin(line.data(), line.data() + line.size())) {
    if (error) *error = "nested deeper than " + std::to_string(base::kMaxJsonNesting) + " levels";
    return Result::kError;
  }
  try {
    Json::Value object;
    if (!ReadStrictJson(line, first, &object, error)) return Result::kError;
    std::string kind;
    const auto run = StepHandler(object, &kind);
    // The members are given in the order in which Step declares them. The store starts empty and
    // is freed on return, so pointers passed to a callback are valid only until this line is
    // finished.
    Step step{object,
              "a " + kind + " step",
              checkOnly_ ? nullptr : callbacks_,
              !checkOnly_,
              [this](uint32_t ms) { return Pause(ms); },
              {}};
    return run(step);
  } catch (const StepError& e) {
    // `error` may be null, and it is written only on failure: after any other result it still
    // holds what the caller had in it.
    if (error) *error = e.reason;
    return Result::kError;
  } catch (const std::exception& e) {
    // JsonCpp's own checks throw (Json::Exception); a script must never end the simulator.
    if (error) *error = std::string("cannot be read: ") + e.what();
    return Result::kError;
  }
}

}  // namespace qeltools
