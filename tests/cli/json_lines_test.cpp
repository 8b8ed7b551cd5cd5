// JSON lines and terminal text of korvex-cli, fed hostile texts as the site could send them.
#include "cli/json_lines.h"
#include "core/online_list.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvex::testing::cp;

// One parameter row: the name labels the instantiated case and is all that a failure prints, the
// input holds the bytes given to the function, and the output holds the exact bytes it must
// return.
struct TextCase {
    const char *name;
    std::string in;
    std::string out;
};

// gtest finds this overload by argument-dependent lookup. Printing only the name keeps a failure
// report free of the raw escape and control bytes that the rows carry, which would otherwise reach
// the terminal running the tests.
void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

// gtest accepts only letters, digits and underscores in a parameter name, and each name must be
// unique within one instantiation, so every row's name is a single CamelCase word.
std::string caseName(const ::testing::TestParamInfo<TextCase> &info) {
    return info.param.name;
}

// Input in Windows-1251, as the site sends it; output the JSON string in UTF-8.
class JsonStringTest : public ::testing::TestWithParam<TextCase> {};

// The expected output includes the surrounding quotes, so any stray, missing or doubled byte
// anywhere in the line fails the row.
TEST_P(JsonStringTest, EscapesWhatWouldBreakTheLine) {
    EXPECT_EQ(korvex::cli::JsonString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    HostileTexts, JsonStringTest,
    ::testing::Values(TextCase{"Empty", "", R"("")"}, TextCase{"Plain", "abc 123", R"("abc 123")"},
                      TextCase{"Cyrillic", cp("Иван Ёлкин"), "\"Иван Ёлкин\""},
                      TextCase{"Quote", R"(say "hi")", R"("say \"hi\"")"},
                      TextCase{"Backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
                      TextCase{"BackslashBeforeQuote", R"(\")", R"("\\\"")"},
                      TextCase{"FieldInjection", R"(x", "state": "online)", R"("x\", \"state\": \"online")"},
                      TextCase{"LineBreaks", "a\nb\r\nc\td", R"("a\nb\r\nc\td")"},
                      TextCase{"NulByte", std::string("a\0b", 3), R"("a\u0000b")"},
                      TextCase{"Escapes", "\x1b]0;title\x07\x1b[2K", R"("\u001b]0;title\u0007\u001b[2K")"},
                      TextCase{"LastControlByte", "\x1f", R"("\u001f")"},
                      // DEL and space are valid in a JSON string as they are.
                      TextCase{"DelAndSpace", "\x7f ", "\"\x7f \""},
                      // The one byte Windows-1251 leaves unassigned.
                      TextCase{"UnassignedByte", "a\x98z", R"("a?z")"},
                      // Bytes 0x80..0x9f of Windows-1251 are letters and signs, never C1 controls.
                      TextCase{"HighHalfIsText", "\x80\x85\x96\x9b", "\"Ђ…–›\""}),
    caseName);

// Output passed to the terminal: controls become "?", the rest stays as it is.
class TerminalSafeTest : public ::testing::TestWithParam<TextCase> {};

// Unlike JsonString, the input here is already UTF-8, as the plain Cyrillic row shows. C0 controls
// except tab, DEL, and the two-byte C1 range 0xC2 0x80 to 0xC2 0x9F each become a single "?". A C1
// pair therefore shrinks from two bytes to one.
TEST_P(TerminalSafeTest, ControlCharactersBecomeQuestionMarks) {
    EXPECT_EQ(korvex::cli::TerminalSafe(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(HostileTexts, TerminalSafeTest,
                         ::testing::Values(TextCase{"Plain", "Читает стену", "Читает стену"},
                                           TextCase{"TabKept", "a\tb", "a\tb"},
                                           TextCase{"TitleSequence", "\x1b]0;окно\x07", "?]0;окно?"},
                                           TextCase{"LineBreaksToo", "a\r\nb\n", "a??b?"},
                                           TextCase{"Nul", std::string("a\0b", 3), "a?b"},
                                           TextCase{"Del", "a\x7f", "a?"},
                                           TextCase{"C1Csi",
                                                    "\xc2\x9b"
                                                    "2K",
                                                    "?2K"},
                                           TextCase{"C1Bounds", "\xc2\x80\xc2\x9f", "??"},
                                           TextCase{"NoBreakSpaceIsNotC1", "\xc2\xa0", "\xc2\xa0"},
                                           // Cut UTF-8 at the end: nothing is read past it.
                                           TextCase{"LeadByteAtTheEnd", "a\xc2", "a\xc2"}),
                         caseName);

// Used for error texts: a CR directly followed by LF becomes a single LF, while every other
// control, a lone CR included, becomes "?".
class PlainLineBreaksTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PlainLineBreaksTest, ErrorTextKeepsItsLines) {
    EXPECT_EQ(korvex::cli::PlainLineBreaks(GetParam().in), GetParam().out);
}

// CrCrLf traced: in "a\r\r\nb" the first CR has no LF after it and becomes "?", then the following
// "\r\n" becomes "\n", giving "a?\nb". TwoCrLfInARow keeps both line breaks, so blank lines
// survive.
INSTANTIATE_TEST_SUITE_P(ErrorTexts, PlainLineBreaksTest,
                         ::testing::Values(TextCase{"CrLf", "Socket Error # 10061\r\nConnection refused.",
                                                    "Socket Error # 10061\nConnection refused."},
                                           TextCase{"LineFeed", "a\nb", "a\nb"},
                                           TextCase{"TwoCrLfInARow", "a\r\n\r\nb", "a\n\nb"},
                                           TextCase{"LoneCr", "a\rb", "a?b"},
                                           TextCase{"EscapeBeforeCrLf", "\x1b[2K\r\n", "?[2K\n"},
                                           TextCase{"CrCrLf", "a\r\r\nb", "a?\nb"}),
                         caseName);

// The time is optional Unix seconds written as UTC with a trailing Z, so 0 gives
// 1970-01-01T00:00:00Z and 86400 gives the next midnight. With nullopt the "time" key is left out
// entirely. The activity is a JSON string only for Online; every other state gives null.
TEST(JsonStateTest, FieldsInOrderAndActivityOnlyWhenOnline) {
    using korvex::NickState;
    using korvex::WatchState;
    // cp gives the nick in the site's single-byte encoding, while the expected lines hold the same
    // letters as UTF-8 source text.
    const std::string nick = cp("Мария");
    EXPECT_EQ(
        korvex::cli::JsonState(std::nullopt, nick, NickState{WatchState::Online, cp("Пишет \"на\" стену")}),
        R"({"nick": "Мария", "state": "online", "activity": "Пишет \"на\" стену"})");
    // An empty activity while on-line stays "", which keeps it apart from the null written for the
    // other states.
    EXPECT_EQ(korvex::cli::JsonState(0, nick, NickState{WatchState::Online, ""}),
              R"({"time": "1970-01-01T00:00:00Z", "nick": "Мария", "state": "online", "activity": ""})");
    // A left-over activity of a member no longer on-line is not shown.
    for (const auto &[state, name] :
         {std::pair{WatchState::Offline, "offline"}, std::pair{WatchState::Blocked, "blocked"},
          std::pair{WatchState::Unknown, "unknown"}})
        EXPECT_EQ(korvex::cli::JsonState(86400, nick, NickState{state, "stale"}),
                  std::string(R"({"time": "1970-01-02T00:00:00Z", "nick": "Мария", "state": ")") + name +
                      R"(", "activity": null})");
    // A nick from the site is escaped like any other text.
    EXPECT_EQ(korvex::cli::JsonState(std::nullopt, "a\"\x1b", NickState{WatchState::Offline, ""}),
              R"({"nick": "a\"\u001b", "state": "offline", "activity": null})");
}

// A 5000-byte activity is cut to exactly kWatchActivityLimit bytes. The expected line is built
// from that constant, so the test follows the limit if it changes.
TEST(JsonStateTest, LongActivityIsCutAsTheWatchKeepsIt) {
    const std::string line = korvex::cli::JsonState(
        std::nullopt, "n", korvex::NickState{korvex::WatchState::Online, std::string(5000, 'a')});
    EXPECT_EQ(line, R"({"nick": "n", "state": "online", "activity": ")" +
                        std::string(korvex::kWatchActivityLimit, 'a') + "\"}");
}

// 3661 s is 1 h 1 min 1 s, hence 01:01:01. Each Kind is written in lower case under the key
// "state".
TEST(JsonPeriodTest, BothKindsWithTheirTimes) {
    using Kind = korvex::WatchPeriod::Kind;
    EXPECT_EQ(korvex::cli::JsonPeriod({0, 60, Kind::Online}),
              R"({"from": "1970-01-01T00:00:00Z", "to": "1970-01-01T00:01:00Z", "state": "online"})");
    EXPECT_EQ(korvex::cli::JsonPeriod({60, 3661, Kind::Unobserved}),
              R"({"from": "1970-01-01T00:01:00Z", "to": "1970-01-01T01:01:01Z", "state": "unobserved"})");
}

} // namespace
