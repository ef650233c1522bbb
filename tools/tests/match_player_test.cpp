#include "host_simulator/match_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_simulator/sim_host.h"

namespace qeltools {
namespace {

// What the callbacks saw, copied while the host buffers were alive.
struct Seen {
  std::vector<std::u16string> texts;
  // Runs parallel to texts, index by index. A null text is stored there as an empty string, so
  // only this flag tells null from "".
  std::vector<bool> nullTexts;
  // Wide enough to hold both the largest uint32_t and negative values unchanged, whatever the
  // field's own type.
  std::vector<int64_t> numbers;
  int calls = 0;
};
Seen g_seen;

void Text(QelHostText t) {
  g_seen.nullTexts.push_back(t == nullptr);
  g_seen.texts.push_back(t == nullptr ? std::u16string() : std::u16string(t));
}

// Assigns the list where OnTraits, OnBench and OnArmy append to it, so after several calls only
// the last one shows.
void OnStage(uint32_t rn, uint32_t ri, uint32_t sn, uint8_t st, uint8_t ph) {
  ++g_seen.calls;
  g_seen.numbers = {rn, ri, sn, st, ph};
}
void OnTraits(const QelHostTrait* t, size_t n) {
  ++g_seen.calls;
  g_seen.numbers.push_back(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    Text(t[i].name);
    g_seen.numbers.push_back(t[i].count);
    g_seen.numbers.push_back(t[i].level);
  }
}
void OnBench(const QelHostText* items, size_t n) {
  ++g_seen.calls;
  // -1 marks a null array, which a plain count of 0 could not be told from. The loop below trusts
  // n, so a null array has to come with n equal to 0.
  g_seen.numbers.push_back(items == nullptr ? -1 : static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) Text(items[i]);
}
// Leaves five numbers for each unit: slot, location, level, equip count and whether the equip
// array is non-null. A unit's equips follow its nameId in texts, and n itself is not recorded.
void OnArmy(const QelHostUnit* u, size_t n) {
  ++g_seen.calls;
  for (size_t i = 0; i < n; ++i) {
    Text(u[i].nameId);
    g_seen.numbers.push_back(u[i].slot);
    g_seen.numbers.push_back(u[i].location);
    g_seen.numbers.push_back(u[i].level);
    g_seen.numbers.push_back(static_cast<int64_t>(u[i].equipCount));
    g_seen.numbers.push_back(u[i].equips == nullptr ? 0 : 1);
    for (uint64_t k = 0; k < u[i].equipCount; ++k) Text(u[i].equips[k]);
  }
}
// The entry count arrives as a separate argument and is kept as the third number, followed by one
// value64 for each entry. An entry's "value" is not recorded.
void OnGameInfo(const QelHostGameInfo* info, size_t n) {
  ++g_seen.calls;
  g_seen.numbers = {info->gameId, info->gameMode, static_cast<int64_t>(n)};
  Text(info->text1);
  for (size_t i = 0; i < n; ++i) {
    Text(info->entries[i].name);
    g_seen.numbers.push_back(info->entries[i].value64);
  }
}
void OnResize(int32_t w, int32_t h, int32_t m) {
  ++g_seen.calls;
  g_seen.numbers = {w, h, m};
}

class MatchPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global outlives each fixture object, so without this a test would see the calls of the
    // one before.
    g_seen = Seen();
    callbacks_.OnUpdateStage = &OnStage;
    callbacks_.OnActiveTraits = &OnTraits;
    callbacks_.OnBenchItems = &OnBench;
    callbacks_.OnArmyUnits = &OnArmy;
    callbacks_.OnGameInfo = &OnGameInfo;
    callbacks_.OnWindowResize = &OnResize;
  }
  // Uses a new player for each line, so no player state carries over. The error is cleared first,
  // so a message left by an earlier line cannot satisfy a later check.
  MatchPlayer::Result Run(const std::string& line) {
    error_.clear();
    return MatchPlayer(&callbacks_).RunLine(line, &error_);
  }
  // Value-initialised, so any slot that SetUp does not fill is null.
  QelPluginCallbacks callbacks_{};
  std::string error_;
};

TEST_F(MatchPlayerTest, StepsReachTheCallbacksAsHostRecords) {
  // The members are in a different order from the callback's parameters, which shows that they are
  // matched by name. 4294967295 and 255 are the largest values of their parameter types.
  ASSERT_EQ(Run(R"({"step":"stage","stageNumber":3,"roundNumber":4294967295,"roundIndex":2,"state":255,"phase":1})"),
            MatchPlayer::Result::kDone) << error_;
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{4294967295LL, 2, 3, 255, 1}));

  g_seen = Seen();
  ASSERT_EQ(Run(R"({"step":"traits","traits":[{"name":"龙裔","count":2,"level":1},{"name":"😀","count":-1,"level":0}]})"),
            MatchPlayer::Result::kDone) << error_;
  ASSERT_EQ(g_seen.texts.size(), 2u);
  EXPECT_EQ(g_seen.texts[0], u"龙裔");
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(g_seen.texts[1], u"\xD83D\xDE00");  // a surrogate pair, as a host sends it
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{2, 2, 1, -1, 0}));

  g_seen = Seen();
  ASSERT_EQ(Run(R"({"step":"bench","items":["a",null,""]})"), MatchPlayer::Result::kDone) << error_;
  EXPECT_EQ(g_seen.nullTexts, (std::vector<bool>{false, true, false}));
  g_seen = Seen();
  ASSERT_EQ(Run(R"({"step":"bench","items":[]})"), MatchPlayer::Result::kDone);
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{-1}));  // an empty list goes as a null array

  g_seen = Seen();
  ASSERT_EQ(Run(R"({"step":"army","units":[{"nameId":"U1","slot":4,"location":2,"level":3,"equips":["E1","E2"]},{"nameId":"U2","slot":5}]})"),
            MatchPlayer::Result::kDone) << error_;
  EXPECT_EQ(g_seen.texts, (std::vector<std::u16string>{u"U1", u"E1", u"E2", u"U2"}));
  // U1 gives 4, 2, 3, then two equips in a non-null array. U2 names only its slot, so 5 is
  // followed by the defaults, location 0 and level 1, and then no equips and a null array.
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{4, 2, 3, 2, 1, 5, 0, 1, 0, 0}));

  g_seen = Seen();
  // This gameId does not fit in 32 bits, so a narrowing anywhere on its way would change it.
  ASSERT_EQ(Run(R"({"step":"gameInfo","gameId":90210778001,"gameMode":1090,"text1":"t","entries":[{"name":"n","value":1,"value64":-9}]})"),
            MatchPlayer::Result::kDone) << error_;
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{90210778001LL, 1090, 1, -9}));
  EXPECT_EQ(g_seen.texts, (std::vector<std::u16string>{u"t", u"n"}));

  // Needs no reset of g_seen because OnResize replaces the numbers. The step also changes the
  // shared host's size, which is read back below.
  ASSERT_EQ(Run(R"({"step":"resize","width":2560,"height":1440,"mode":1})"), MatchPlayer::Result::kDone);
  EXPECT_EQ(g_seen.numbers, (std::vector<int64_t>{2560, 1440, 1}));
  int32_t w = 0, h = 0;
  SimHost::Instance().GetSize(&w, &h);
  EXPECT_EQ(w, 2560);
  EXPECT_EQ(h, 1440);
}

// Each reason names the member, where it stands (the step, or the list element counted from 1)
// and, for a number, the range it must be in, with its unit where it has one.
TEST_F(MatchPlayerTest, BadLinesSayWhyAndCallNothing) {
  static const struct {
    std::string line;
    const char* reason;
  } cases[] = {
      {"{\"step\":\"stage\"", "not valid JSON at column 16: Missing ',' or '}'"},
      {"  {\"step\":\"print\" \"text\":\"a\"}", "at column 19: Missing ',' or '}'"},
      {"{\"step\":\"quit\"} {\"step\":\"quit\"}", "Extra non-whitespace after JSON value"},
      {"{\"step\":\"quit\"} trailing", "Extra non-whitespace after JSON value"},
      {"{\"step\":\"quit\"} // why", "not valid JSON at column 17: a comment"},
      {"{\"step\":\"print\",\"text\":\"a\",\"text\":\"b\"}", "Duplicate key: 'text'"},
      {"{\"step\":\"stage\",\"stageNumber\":1,\"roundNumber\":1,\"roundIndex\":0,\"phse\":1}",
       "unknown member \"phse\" in a stage step"},
      {"{\"step\":\"army\",\"units\":[{\"nameId\":\"u\",\"slot\":1},{\"nameId\":\"v\",\"slot\":2,\"lvl\":2}]}",
       "unknown member \"lvl\" in unit 2"},
      {"{\"step\":\"traits\",\"traits\":[{\"name\":\"t\",\"count\":1,\"level\":1,\"x\":0}]}",
       "unknown member \"x\" in trait 1"},
      {"{\"step\":\"gameInfo\",\"gameId\":1,\"gameMode\":2,\"entries\":[{\"nam\":\"n\"}]}",
       "unknown member \"nam\" in entry 1"},
      {"{\"step\":\"quit\",\"now\":true}", "unknown member \"now\" in a quit step"},
      {"{\"step\":\"bench\",\"items\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "nested deeper than 64 levels"},
      {"{\"step\":\"bench\",\"items\":" + std::string(100000, '['), "nested deeper than 64 levels"},
      {"{\"step\":\"bench\",\"items\":" + std::string(63, '[') + std::string(63, ']') + "}",
       "bench item 1 must be a string or null"},
      {"[1,2]", "must be a JSON object"},
      {"{\"kind\":\"stage\"}", "missing member \"step\""},
      {"{\"step\":\"dance\"}", "unknown step \"dance\""},
      {"{\"step\":\"stage\",\"roundNumber\":1,\"roundIndex\":0}",
       "missing member \"stageNumber\" in a stage step"},
      {"{\"step\":\"army\",\"units\":[{\"slot\":1}]}", "missing member \"nameId\" in unit 1"},
      {"{\"step\":\"stage\",\"roundNumber\":1,\"roundIndex\":0,\"stageNumber\":1,\"state\":256}",
       "\"state\" in a stage step is out of range: 256 (0 to 255)"},
      {"{\"step\":\"army\",\"units\":[{\"nameId\":\"u\",\"slot\":1,\"location\":300}]}",
       "\"location\" in unit 1 is out of range: 300 (0 to 255)"},
      {"{\"step\":\"stage\",\"roundNumber\":\"1\",\"roundIndex\":0,\"stageNumber\":1}",
       "\"roundNumber\" in a stage step must be an integer from -2147483648 to 4294967295"},
      {"{\"step\":\"traits\",\"traits\":{}}", "\"traits\" in a traits step must be an array"},
      {"{\"step\":\"traits\",\"traits\":[{\"name\":5,\"count\":1,\"level\":1}]}",
       "\"name\" in trait 1 must be a string or null"},
      {"{\"step\":\"army\",\"units\":[{\"nameId\":\"u\",\"slot\":1,\"equips\":\"x\"}]}",
       "\"equips\" in unit 1 must be an array"},
      {"{\"step\":\"army\",\"units\":[{\"nameId\":\"u\",\"slot\":1,\"equips\":[\"a\",7]}]}",
       "equip 2 of unit 1 must be a string or null"},
      {"{\"step\":\"key\",\"key\":\"F3\"}", "\"key\" in a key step must be \"F2\", \"ESC\" or \"Escape\""},
      {"{\"step\":\"key\",\"key\":\"F2\",\"action\":\"tap\"}", "\"action\" in a key step must be"},
      {"{\"step\":\"wait\",\"ms\":-1}", "\"ms\" in a wait step is out of range: -1 (0 to 600000 ms)"},
      {"{\"step\":\"wait\",\"ms\":600001}", "is out of range: 600001 (0 to 600000 ms)"},
      {"{\"step\":\"resize\",\"width\":1,\"height\":9999999999}",
       "\"height\" in a resize step is out of range: 9999999999 (0 to 2147483647 pixels)"},
      {"{\"step\":\"gameInfo\",\"gameId\":9223372036854775808,\"gameMode\":1}",
       "\"gameId\" in a gameInfo step is out of range: 9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.line), MatchPlayer::Result::kError) << c.line.substr(0, 80);
    EXPECT_NE(error_.find(c.reason), std::string::npos) << c.line.substr(0, 80) << " -> " << error_;
  }
  EXPECT_EQ(g_seen.calls, 0);
}

// JsonCpp's readers, also in their strict mode, take some of these; a script is held to JSON as
// it is written down, so each is refused with the column where it stands.
TEST_F(MatchPlayerTest, LinesAreStrictJson) {
  static const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {R"({"step":"print","text":"a",})", "not valid JSON at column 27: a comma before '}'"},
      {R"({"step":"bench","items":["a",]})", "not valid JSON at column 29: a comma before ']'"},
      {R"({"step":"bench","items":["a" , ] })", "at column 30: a comma before ']'"},
      {R"({"step":"print",/* c */"text":"a"})", "not valid JSON at column 17: a comment"},
      {R"({"step":"print","text":"a" /* c */})", "not valid JSON at column 28: a comment"},
      {R"(  {"step":"wait","ms":007})", "not valid JSON at column 23: a number with a leading zero: 007"},
      {R"({"step":"wait","ms":-01})", "a number with a leading zero: -01"},
      {R"({"step":"wait","ms":1.})", "a digit after its decimal point: 1."},
      {R"({"step":"wait","ms":1e})", "a digit in its exponent: 1e"},
      {R"({"step":"wait","ms":-})", "a digit after its sign"},
      {"{\"step\":\"print\",\"text\":\"a\tb\"}", "at column 26: a control character inside a string"},
      // Valid JSON, but not an integer as a member that takes one must be written.
      {R"({"step":"wait","ms":100.0})",
       "\"ms\" in a wait step must be an integer from 0 to 600000 ms, written without a fraction or exponent"},
      {R"({"step":"wait","ms":1e2})", "written without a fraction or exponent"},
      {R"({"step":"stage","stageNumber":3,"roundNumber":1E0,"roundIndex":0})",
       "\"roundNumber\" in a stage step must be an integer"},
      {R"({"step":"army","units":[{"nameId":"u","slot":1,"level":2.0}]})",
       "\"level\" in unit 1 must be an integer"},
      {R"({"step":"gameInfo","gameId":1e2,"gameMode":1090})", "\"gameId\" in a gameInfo step must be an integer"},
      {R"({"step":"gameInfo","gameId":1,"gameMode":1090,"entries":[{"value64":5.0}]})",
       "\"value64\" in entry 1 must be an integer"},
      // Where the reader meets a fault before ours, its report comes first.
      {R"({"step" "wait","ms":1,})", "at column 9: Missing ':'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.line), MatchPlayer::Result::kError) << c.line;
    EXPECT_NE(error_.find(c.reason), std::string::npos) << c.line << " -> " << error_;
  }
  EXPECT_EQ(g_seen.calls, 0);

  // What strict JSON allows still goes through: blanks anywhere between tokens, escapes, signs,
  // fractions in text, a zero, negative integers where the range takes them.
  for (const char* line :
       {R"( { "step" : "print" , "text" : "a, /* not a comment */ 007\t\u0009" } )",
        R"({"step":"stage","stageNumber":-1,"roundNumber":0,"roundIndex":4294967295})",
        R"({"step":"bench","items":[ ]})"}) {
    EXPECT_EQ(MatchPlayer(&callbacks_, true).RunLine(line, &error_), MatchPlayer::Result::kDone)
        << line << ": " << error_;
  }
}

TEST_F(MatchPlayerTest, CheckingOnlyCallsPrintsAndWaitsForNothing) {
  // Output is held back until GetCapturedStdout, so the loop uses EXPECT, which goes on after a
  // failure and still reaches that call.
  testing::internal::CaptureStdout();
  for (const char* line :
       {R"({"step":"stage","stageNumber":1,"roundNumber":1,"roundIndex":0})",
        R"({"step":"print","text":"never shown"})", R"({"step":"wait","ms":600000})",
        R"({"step":"expectTeam","name":"Nobody","timeoutMs":600000})", R"({"step":"teams"})",
        R"({"step":"key","key":"F2"})", R"({"step":"resize","width":1,"height":2})"}) {
    error_.clear();
    // The second argument selects checking only, which Run does not offer. Played for real, the
    // wait step alone would hold the test for ten minutes.
    EXPECT_EQ(MatchPlayer(&callbacks_, true).RunLine(line, &error_), MatchPlayer::Result::kDone)
        << line << ": " << error_;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(MatchPlayerTest, CommentsBlankLinesAndQuit) {
  // A line with nothing to do gives the same result as a step that was carried out. Only quit has
  // a result of its own, by which a caller knows to stop.
  EXPECT_EQ(Run(""), MatchPlayer::Result::kDone);
  EXPECT_EQ(Run("   # a comment"), MatchPlayer::Result::kDone);
  EXPECT_EQ(Run(R"({"step":"quit"})"), MatchPlayer::Result::kQuit);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(MatchPlayerTest, MissingCallbackSlotIsSkipped) {
  // An empty slot is no error: the step still counts as done.
  callbacks_.OnArmyUnits = nullptr;
  EXPECT_EQ(Run(R"({"step":"army","units":[]})"), MatchPlayer::Result::kDone);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST(SimHost, TeamListAndFailures) {
  auto& host = SimHost::Instance();
  // The host is shared by the whole process and may already hold teams, so the counts are compared
  // with this one and not with 0.
  const size_t before = host.Teams().size();
  const char16_t* id = host.AddTeam(u"Night Owls", u"NO-1");
  ASSERT_NE(id, nullptr);
  // Copied because the id is still needed after its team has been deleted.
  const std::u16string first(id);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(host.AddTeam(u"", u"x"), nullptr);  // a team needs a name
  ASSERT_EQ(host.Teams().size(), before + 1);
  EXPECT_EQ(host.Teams().back().name, u"Night Owls");
  EXPECT_EQ(host.Teams().back().code, u"NO-1");

  // With both failures on, adding gives null and deleting gives 0 even for an id that exists. The
  // team stays in the list, and the delete that succeeds further down depends on that.
  host.SetFailures(true, true);
  EXPECT_EQ(host.AddTeam(u"Other", u""), nullptr);
  EXPECT_EQ(host.DeleteTeam(first.c_str()), 0);
  // The switches belong to the shared host and would make later calls fail if left on.
  host.SetFailures(false, false);
  EXPECT_EQ(host.DeleteTeam(u"no-such-id"), 0);
  EXPECT_EQ(host.DeleteTeam(first.c_str()), 1);
  EXPECT_EQ(host.DeleteTeam(first.c_str()), 0);
  EXPECT_EQ(host.Teams().size(), before);
}

TEST(SimHost, SwapChainAppearsAfterItsDelayWithGetDescInSlot12) {
  auto& host = SimHost::Instance();
  host.SetSize(1280, 720);
  // A delay of 60 s cannot have passed by the next line, so the chain must still be null. Starting
  // the clock again with 0 replaces that delay and makes it available at once.
  host.StartSwapChainClock(60000);
  EXPECT_EQ(host.GetSwapChain(), nullptr);
  host.StartSwapChainClock(0);
  void* chain = host.GetSwapChain();
  ASSERT_NE(chain, nullptr);
  using GetDescFn = int32_t (*)(void*, void*);
  // The object begins with a pointer to its table of functions, as a COM object does, so one
  // dereference of the chain gives the table.
  auto table = *static_cast<void* const* const*>(chain);
  unsigned char desc[72] = {};
  // A call through a bare function pointer has no implicit object, so the chain is passed as the
  // first argument. A result of 0 means success.
  ASSERT_EQ(reinterpret_cast<GetDescFn>(table[12])(chain, desc), 0);
  int32_t w = 0, h = 0;
  // Width is in the first four bytes and height in the next four. memcpy reads them without
  // treating the byte array as another type.
  std::memcpy(&w, desc, 4);
  std::memcpy(&h, desc + 4, 4);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // Hides the chain although its delay has passed. The last line turns it on again for whatever
  // uses the shared host next.
  host.SetSwapChainPresent(false);
  EXPECT_EQ(host.GetSwapChain(), nullptr);
  host.SetSwapChainPresent(true);
}

}  // namespace
}  // namespace qeltools
