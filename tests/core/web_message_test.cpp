/*
 * Pins the JSON text exchanged with the page: the exact bytes of outgoing messages, and which
 * incoming texts count as requests. Unit and Stage make host data that goes through the Build
 * functions, while WriteMessage is also fed Json::Value trees directly. Tables pair an input with
 * its literal answer, so a change in member order, escaping or number format shows up as a byte
 * difference. The overloads that fill a caller's string are held to the result of the ones that
 * return a new string.
 */
#include "core/web_message.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

namespace {

// The level is unsigned here but is written as a signed number: 2147483648u appears in the
// messages as -2147483648.
QelUnit Unit(const std::u16string& nameId, int32_t slot, uint8_t location, uint32_t level,
             std::vector<std::u16string> equips) {
  QelUnit u;
  u.nameId = nameId;
  u.slot = slot;
  u.location = location;
  u.level = level;
  u.equips = std::move(equips);
  return u;
}

// With valid false, BuildInit leaves the stage member out altogether, whatever the other values
// are.
QelStage Stage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber, uint8_t state,
               uint8_t phase, bool valid) {
  QelStage s;
  s.roundNumber = roundNumber;
  s.roundIndex = roundIndex;
  s.stageNumber = stageNumber;
  s.state = state;
  s.phase = phase;
  s.valid = valid;
  return s;
}

// The bytes of every message the page receives; each expected text is the complete message.
TEST(WebMessageTest, EveryMessageHasItsExactBytes) {
  // The lambdas capture nothing, which lets them convert to plain function pointers. Each expected
  // text ends with one line feed and has its members in byte order of their names, so "type" comes
  // last except where "units" follows it.
  static const struct {
    const char* what;
    std::string (*build)();
    const char* expected;
  } cases[] = {
      {"stage", [] { return BuildUpdateStage(3, 2, 5, 1, 0); },
       R"({"phase":0,"roundIndex":2,"roundNumber":3,"stageNumber":5,"state":1,"type":"updateStage"})"
       "\n"},
      {"stage with negative and unsigned host values",
       [] {
         // The casts keep the 32-bit pattern: 2147483648u becomes -2147483648 and 4294967295u
         // becomes -1. State and phase are unsigned bytes, so 255 and 200 must stay positive in
         // the text.
         return BuildUpdateStage(-4, static_cast<int32_t>(2147483648u),
                                 static_cast<int32_t>(4294967295u), 255, 200);
       },
       R"({"phase":200,"roundIndex":-2147483648,"roundNumber":-4,"stageNumber":-1,"state":255,"type":"updateStage"})"
       "\n"},
      {"no traits", [] { return BuildActiveTraits({}); },
       "{\"traits\":[],\"type\":\"activeTraits\"}\n"},
      {"traits with escapes",
       [] {
         return BuildActiveTraits({{u"a\"b\\c/", 2, -1}, {u"\t\x01\x1F\b\f\n\r", 0, 3}});
       },
       R"({"traits":[{"count":2,"level":-1,"name":"a\"b\\c/"},{"count":0,"level":3,"name":"\t\u0001\u001F\b\f\n\r"}],"type":"activeTraits"})"
       "\n"},
      {"no bench items", [] { return BuildBenchItems({}); },
       "{\"items\":[],\"type\":\"benchItems\"}\n"},
      {"bench items in Chinese, beyond U+FFFF and Latin",
       [] {
         // U+1F600 is the surrogate pair D83D DE00 in UTF-16. Each half is encoded by itself,
         // giving ED A0 BD and ED B8 80 instead of one four-byte sequence. The empty item must
         // still take its place in the array.
         return BuildBenchItems({u"\u4E2D\u6587", u"\U0001F600", u"\u00E9", u""});
       },
       "{\"items\":[\"\xE4\xB8\xAD\xE6\x96\x87\",\"\xED\xA0\xBD\xED\xB8\x80\",\"\xC3\xA9\",\"\"],"
       "\"type\":\"benchItems\"}\n"},
      {"no units", [] { return BuildArmyUnits({}); }, "{\"type\":\"armyUnits\",\"units\":[]}\n"},
      {"units with and without equips",
       [] {
         return BuildArmyUnits(
             {Unit(u"u1", -3, 255, 2147483648u, {}), Unit(u"u2", 7, 1, 2, {u"e1", u"e2"})});
       },
       R"({"type":"armyUnits","units":[{"equips":[],"level":-2147483648,"location":255,"nameId":"u1","slot":-3},{"equips":["e1","e2"],"level":2,"location":1,"nameId":"u2","slot":7}]})"
       "\n"},
      {"init before any stage", [] { return BuildInit(QelStage(), {}, {}, {}); },
       "{\"armyUnits\":[],\"benchItems\":[],\"traits\":[],\"type\":\"init\"}\n"},
      {"init ignores stage values that are not valid",
       [] { return BuildInit(Stage(3, 2, 5, 1, 0, false), {}, {}, {}); },
       "{\"armyUnits\":[],\"benchItems\":[],\"traits\":[],\"type\":\"init\"}\n"},
      {"init with everything",
       [] {
         // The nested stage object carries no "type" of its own, unlike the updateStage message
         // with the same numbers; only the outer object is labelled.
         return BuildInit(Stage(3, 2, 5, 1, 0, true), {{u"t", 1, 2}}, {u"b"},
                          {Unit(u"n", 0, 4, 5, {u"e"})});
       },
       R"({"armyUnits":[{"equips":["e"],"level":5,"location":4,"nameId":"n","slot":0}],"benchItems":["b"],"stage":{"phase":0,"roundIndex":2,"roundNumber":3,"stageNumber":5,"state":1},"traits":[{"count":1,"level":2,"name":"t"}],"type":"init"})"
       "\n"},
      {"team added", [] { return BuildAddTeamResult(true, u"T9", u"A"); },
       "{\"success\":true,\"teamId\":\"T9\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n"},
      {"team not added", [] { return BuildAddTeamResult(false, u"", u"A"); },
       "{\"success\":false,\"teamId\":\"\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n"},
      {"team without a name", [] { return BuildAddTeamResult(false, u"", u""); },
       "{\"success\":false,\"teamId\":\"\",\"type\":\"addTeamResult\"}\n"},
      {"team not deleted", [] { return BuildDeleteTeamResult(false, u"7"); },
       "{\"success\":false,\"teamId\":\"7\",\"type\":\"deleteTeamResult\"}\n"},
      {"team without id deleted", [] { return BuildDeleteTeamResult(true, u""); },
       "{\"success\":true,\"teamId\":\"\",\"type\":\"deleteTeamResult\"}\n"},
      {"ticket bytes are not converted",
       [] { return BuildLoginTicketResult(true, std::string("t\"k\xFF\x01", 5)); },
       "{\"success\":true,\"ticket\":\"t\\\"k\xFF\\u0001\",\"type\":\"loginTicketResult\"}\n"},
      {"no ticket", [] { return BuildLoginTicketResult(false, std::string()); },
       "{\"success\":false,\"ticket\":\"\",\"type\":\"loginTicketResult\"}\n"},
      {"writer: name order, prefixes first, every value kind",
       [] {
         // Members are added out of order to show that the output is sorted by bytes: "B" (0x42)
         // precedes "a" (0x61), a prefix precedes longer names, and "a\n" precedes "ab" because
         // 0x0A is below 0x62. The unsigned 4294967295 comes out as -1.
         Json::Value v(Json::objectValue);
         v["b"] = Json::Value(Json::UInt(4294967295u));
         v["ab"] = Json::Value(Json::arrayValue);
         v["a"] = Json::Value();
         v["B"] = true;
         v["a\n"] = Json::Value(Json::objectValue);
         v["ab"].append(Json::Value(Json::Int(-2147483647 - 1)));
         v["ab"].append(Json::Value(Json::objectValue));
         // The explicit length is needed: built from the literal alone, the string would end at
         // the NUL and be empty.
         v["ab"].append(std::string("\0", 1));
         return WriteMessage(v);
       },
       R"({"B":true,"a":null,"a\n":{},"ab":[-2147483648,{},"\u0000"],"b":-1})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.build(), c.expected) << c.what;
  }
}

// The host thread's messages are written into one string from delivery to delivery: each has
// the bytes of the fresh message, whatever the string held before (longer, shorter or empty).
TEST(WebMessageTest, MessagesWrittenInPlaceHaveTheFreshBytes) {
  // Forty units make a message longer than any that the table below produces, so it can serve as
  // leftover content that a shorter message must fully replace.
  QelUnitList big;
  for (int i = 0; i < 40; ++i) big.push_back(Unit(u"TFT_Unit_long_name", i, 1, 2, {u"e1", u"e2"}));
  const QelUnitList units = {Unit(u"u1", -3, 255, 2147483648u, {}),
                             Unit(u"u2", 7, 1, 2, {u"e1", u"e2"})};
  const QelTraitList traits = {{u"a\"b", 2, -1}};
  const QelBenchList bench = {u"\u4E2D", u""};
  // Each row pairs the overload that writes into a given string with the one that returns a new
  // string, called with the same data. All rows share one signature and ignore the lists they do
  // not need.
  static const struct {
    const char* what;
    void (*into)(const QelUnitList&, const QelTraitList&, const QelBenchList&, std::string&);
    std::string (*fresh)(const QelUnitList&, const QelTraitList&, const QelBenchList&);
  } cases[] = {
      {"stage",
       [](const QelUnitList&, const QelTraitList&, const QelBenchList&, std::string& out) {
         BuildUpdateStage(-4, 2, 5, 255, 0, out);
       },
       [](const QelUnitList&, const QelTraitList&, const QelBenchList&) {
         return BuildUpdateStage(-4, 2, 5, 255, 0);
       }},
      {"traits",
       [](const QelUnitList&, const QelTraitList& t, const QelBenchList&, std::string& out) {
         BuildActiveTraits(t, out);
       },
       [](const QelUnitList&, const QelTraitList& t, const QelBenchList&) {
         return BuildActiveTraits(t);
       }},
      {"bench",
       [](const QelUnitList&, const QelTraitList&, const QelBenchList& b, std::string& out) {
         BuildBenchItems(b, out);
       },
       [](const QelUnitList&, const QelTraitList&, const QelBenchList& b) {
         return BuildBenchItems(b);
       }},
      {"army",
       [](const QelUnitList& u, const QelTraitList&, const QelBenchList&, std::string& out) {
         BuildArmyUnits(u, out);
       },
       [](const QelUnitList& u, const QelTraitList&, const QelBenchList&) {
         return BuildArmyUnits(u);
       }},
  };
  const std::string longer = BuildArmyUnits(big);
  for (const auto& c : cases) {
    const std::string expected = c.fresh(units, traits, bench);
    // The long text would expose a tail that was not cut off, the single brace an append instead
    // of a replacement, and the empty string a reliance on existing size.
    for (const std::string& before : {longer, std::string("{"), std::string()}) {
      std::string out = before;
      c.into(units, traits, bench, out);
      EXPECT_EQ(out, expected) << c.what << " after " << before.size() << " bytes";
    }
  }
  // And the other way round: a long message after a short one.
  std::string out = BuildUpdateStage(1, 1, 1, 1, 1);
  // Here the string has to grow well past the size the stage message left it with.
  BuildArmyUnits(big, out);
  EXPECT_EQ(out, longer);
}

// The count for id "7" is 17 bytes up to the first comma, 13 for the teamId member with its comma
// and 26 for the type member with the closing brace: 56, and the line feed makes 57.
TEST(WebMessageTest, DeleteAnswerIsFiftySixBytesAndALineFeed) {
  const std::string text = BuildDeleteTeamResult(false, u"7");
  ASSERT_EQ(text.size(), 57u);
  EXPECT_EQ(text.back(), '\n');
}

// What the writer produces must read back to the same value, also for bytes the reader sees as
// escapes only.
TEST(WebMessageTest, WrittenTextReadsBackUnchanged) {
  // The string holds the bytes 1 to 255, so it is not valid UTF-8 as a whole. The bytes from 0x80
  // up must pass through writer and reader as they are. Zero is left to the escape test below.
  Json::Value v(Json::objectValue);
  std::string allBytes;
  for (int b = 1; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
  v["text"] = allBytes;
  v["n"] = -17;
  const std::string text = WriteMessage(v);
  Json::Value back;
  Json::Reader reader;
  // Stops the test when parsing fails, since the member checks after it would say nothing about
  // the writer.
  ASSERT_TRUE(reader.parse(text, back));
  EXPECT_EQ(back["text"].asString(), allBytes);
  EXPECT_EQ(back["n"].asInt(), -17);
}

// Runs of raw bytes are copied in blocks: a byte at any position of a long string, and strings
// of every length around the block sizes, must be written exactly as a short string writes them.
TEST(WebMessageTest, EscapesAtEveryPositionOfLongStrings) {
  // The bytes sit on both sides of the escaping limits: 0x1F is the last control byte and the
  // space (0x20) the first raw one, while '!' (0x21) is the direct neighbour of the quote (0x22).
  // 0x7F, 0x80 and 0xFF must stay raw, which a signed comparison of char would get wrong for the
  // last two.
  static const struct {
    char byte;
    const char* written;
  } bytes[] = {{'\0', "\\u0000"}, {'\x1F', "\\u001F"}, {'"', "\\\""},    {'\\', "\\\\"},
               {'\n', "\\n"},     {'\t', "\\t"},       {' ', " "},       {'/', "/"},
               {'\x7F', "\x7F"},  {'\x80', "\x80"},    {'\xFF', "\xFF"}, {'!', "!"}};
  // At 46 characters, the byte under test can be put at 47 places, from before the first character
  // to after the last.
  const std::string raw = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  for (const auto& b : bytes) {
    for (size_t at = 0; at <= raw.size(); ++at) {
      const std::string text = raw.substr(0, at) + b.byte + raw.substr(at);
      EXPECT_EQ(WriteMessage(Json::Value(text)),
                "\"" + raw.substr(0, at) + b.written + raw.substr(at) + "\"\n")
          << "byte " << static_cast<int>(static_cast<unsigned char>(b.byte)) << " at " << at;
    }
  }
  // Without any byte to escape, only the end of the text can fall inside a block; length 0 must
  // give just the two quotes and the line feed.
  for (size_t length = 0; length <= raw.size(); ++length) {
    EXPECT_EQ(WriteMessage(Json::Value(raw.substr(0, length))),
              "\"" + raw.substr(0, length) + "\"\n");
  }
}

// A text is accepted when it parses as an object whose "type" is a non-empty string. An unknown
// type is accepted too, so telling the types apart is left to the caller. Other members never
// cause a refusal: one that is absent or not a string reads as empty. The nesting rows require a
// plain false for very deep input, where unbounded recursion could exhaust the stack.
TEST(WebMessageTest, PageRequestsAreReadOnlyFromObjectsWithAType) {
  static const struct {
    const char* what;
    std::string text;
    bool ok;
    std::string type, teamName, teamCode, teamId;
  } cases[] = {
      {"array", R"([{"type":"ready"}])", false, "", "", "", ""},
      {"string", R"("ready")", false, "", "", "", ""},
      {"number", "42", false, "", "", "", ""},
      {"empty text", "", false, "", "", "", ""},
      {"not JSON", "ready", false, "", "", "", ""},
      {"unterminated", R"({"type":"ready")", false, "", "", "", ""},
      {"no type", R"({"teamId":"1"})", false, "", "", "", ""},
      {"empty type", R"({"type":""})", false, "", "", "", ""},
      {"numeric type", R"({"type":5})", false, "", "", "", ""},
      {"null type", R"({"type":null})", false, "", "", "", ""},
      {"type in other case is still read", R"({"type":"Ready"})", true, "Ready", "", "", ""},
      {"ready", R"({"type":"ready"})", true, "ready", "", "", ""},
      {"escapes resolved", R"({"type":"addTeam","teamName":"A\"\u4e2d\/","teamCode":"c1"})", true,
       "addTeam", "A\"\xE4\xB8\xAD/", "c1", ""},
      {"non-string members read as empty",
       R"({"type":"addTeam","teamName":["x"],"teamCode":5,"teamId":{"a":1}})", true, "addTeam", "",
       "", ""},
      {"boolean and null members", R"({"type":"deleteTeam","teamId":true,"teamName":null})", true,
       "deleteTeam", "", "", ""},
      {"members read whatever the type", R"({"type":"x","teamId":"9","teamCode":"k"})", true, "x",
       "", "k", "9"},
      {"trailing text ignored", "{\"type\":\"ready\"} trailing {[ garbage", true, "ready", "", "",
       ""},
      {"comments", "/* lead */ {\"type\": /* inner */ \"getLoginTicket\" // end\n}", true,
       "getLoginTicket", "", "", ""},
      {"NUL inside a value", R"({"type":"a\u0000b"})", true, std::string("a\0b", 3), "", "", ""},
      {"deep nesting", std::string(100000, '['), false, "", "", "", ""},
      {"deep nesting inside an object", "{\"type\":\"ready\",\"x\":" + std::string(5000, '['),
       false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new request for each row keeps a member filled by an earlier row from passing as the
    // result of this one.
    PageRequest r;
    EXPECT_EQ(ParsePageRequest(c.text, r), c.ok) << c.what;
    // After a refusal only the return value is checked; the contents of r are not part of what
    // this test promises.
    if (!c.ok) continue;
    EXPECT_EQ(r.type, c.type) << c.what;
    EXPECT_EQ(r.teamName, c.teamName) << c.what;
    EXPECT_EQ(r.teamCode, c.teamCode) << c.what;
    EXPECT_EQ(r.teamId, c.teamId) << c.what;
  }
}

TEST(WebMessageTest, GetStringMemberNeverCreatesAndToleratesNonObjects) {
  Json::Value object(Json::objectValue);
  object["s"] = "v";
  object["n"] = 1;
  // Through a non-const value, jsoncpp's operator[] adds a null member for a name it does not
  // find. The isMember check below shows that the lookup of "missing" left the object unchanged.
  const Json::Value& constObject = object;
  EXPECT_EQ(GetStringMember(constObject, "s"), "v");
  EXPECT_EQ(GetStringMember(constObject, "n"), "");
  EXPECT_EQ(GetStringMember(constObject, "missing"), "");
  EXPECT_FALSE(object.isMember("missing"));
  // A lookup by name is meant for objects in jsoncpp, so the array and the string need a type
  // check before it; they must give an empty string, as a null value does.
  EXPECT_EQ(GetStringMember(Json::Value(Json::arrayValue), "s"), "");
  EXPECT_EQ(GetStringMember(Json::Value("s"), "s"), "");
  EXPECT_EQ(GetStringMember(Json::Value(), "s"), "");
}

}  // namespace
