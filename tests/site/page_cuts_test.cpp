// The status check and the lookup cuts on hand-made pages, where a page shows the fault best.
#include "core/nick_lookup.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvex;
using korvex::testing::cp;
using korvex::testing::utf;

namespace {

// A wall whose heading ends in "Иван</h1>", so the existence test for the nick Иван passes on it,
// and the number 100234 sits just before the nick.
const std::string kWall = "<html><h1>Стена пользователя: 100234 Иван</h1><p>стена</p></html>";
// Opens the list with another member's row, so the nick's row is never the first row on the page.
const std::string kListHead = "<table>\n<tr><td class=\"nobdr\"><b>Пётр</b>, Гуляет</td></tr>\n";

// One status case: the fake pages, the expected outcome and text, and how many fetches the check
// should make.
struct StatusCutCase {
    const char *name;
    std::string wall; // UTF-8; served for every wall address
    std::string list; // UTF-8
    StatusOutcome outcome;
    std::string answer;      // UTF-8
    // Three means wall, wall, list. Cases that stop early at no such member (1) or at blocked (2)
    // set it lower.
    std::size_t fetches = 3; // how many pages the check asked for
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const StatusCutCase &c, std::ostream *os) {
    *os << c.name;
}

class StatusCutTest : public ::testing::TestWithParam<StatusCutCase> {};

TEST_P(StatusCutTest, AnswersFromThePages) {
    const StatusCutCase &c = GetParam();
    std::vector<std::string> asked;
    // Serves the list for the list address and the wall for every other address, recording each
    // address so the number of pages asked for can be checked.
    const Fetcher fetch = [&](const std::string &address) {
        asked.push_back(address);
        return address == OnlineListAddress() ? cp(c.list) : cp(c.wall);
    };
    // The nick comes from a callable, so CheckStatus can read it afresh at each step.
    const StatusAnswer answer = CheckStatus(fetch, [] { return cp("Иван"); });
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(utf(answer.text), c.answer);
    EXPECT_EQ(asked.size(), c.fetches);
}

// Each case pins one corner of the cut rules. These are a row without its cell end, an activity
// passed on exactly as written even when it nearly matches the site's own wording, a nick that
// appears only inside a longer nick or in a row without the class, and blocked markers that differ
// in case or lack the font end.
INSTANTIATE_TEST_SUITE_P(
    Pages, StatusCutTest,
    ::testing::Values(
        StatusCutCase{"RowWithoutCellEndGivesWholeRemainder", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, Гуляет\n</table></html>",
                      StatusOutcome::Activity, "Гуляет\n</table></html>"},
        // Whatever the two bytes after "</b>" are, they are dropped unread.
        StatusCutCase{"TwoBytesAfterNickDroppedWhateverTheyAre", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>::Пишет</td></tr>",
                      StatusOutcome::Activity, "Пишет"},
        StatusCutCase{"EmptyActivityIsAnEmptyAnswer", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, </td></tr>", StatusOutcome::Activity,
                      ""},
        StatusCutCase{"OwnListActivityWithExtraSpaceIsShownUnchanged", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, Смотрит этот список :-) </td></tr>",
                      StatusOutcome::Activity, "Смотрит этот список :-) "},
        StatusCutCase{"OwnListActivityInOtherCaseIsShownUnchanged", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, смотрит этот список :-)</td></tr>",
                      StatusOutcome::Activity, "смотрит этот список :-)"},
        StatusCutCase{"NickOnlyInsideAnotherRowIsOffline", kWall,
                      kListHead + "<tr><td class=\"nobdr\"><b>Иванов</b>, Гуляет</td></tr>"
                                  "<tr><td><b>Иван</b>, без класса</td></tr>",
                      StatusOutcome::Offline, "не в сети"},
        StatusCutCase{"BlockedMarkerInOtherCaseIsNotBlocked",
                      kWall + "<font color=\"red\">Аккаунт заблокирован</font>",
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, Гуляет</td></tr>",
                      StatusOutcome::Activity, "Гуляет"},
        StatusCutCase{"BlockedMarkerWithoutFontEndIsNotBlocked", kWall + "<b>аккаунт заблокирован</b>",
                      kListHead, StatusOutcome::Offline, "не в сети"},
        // The first outcome wins: a blocked wall without the nick's heading reads as no member at all.
        StatusCutCase{
            "BlockedWallWithoutHeadingIsNoSuchMember",
            "<h1>Стена пользователя: 100234 ИВАН</h1><font color=\"red\">аккаунт заблокирован</font>",
            kListHead, StatusOutcome::NoSuchMember, "пользователя не существует", 1},
        StatusCutCase{"BlockedIsNeverLookedUpInTheList",
                      kWall + "<font color=\"red\">аккаунт заблокирован</font>",
                      kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, Гуляет</td></tr>",
                      StatusOutcome::Blocked, "аккаунт заблокирован", 2}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(StatusCutTest, HeadingTestNeedsNickRightBeforeHeadingEnd) {
    // The existence test looks for nick + "</h1>" anywhere on the page, not only in the heading.
    const std::string list = kListHead + "<tr><td class=\"nobdr\"><b>Иван</b>, Гуляет</td></tr>";
    // Each page is paired with whether the nick counts as existing. The first passes although its
    // tag is h2, since only "Иван</h1>" matters. A blank before the end tag, an h2 end tag or an
    // empty page all fail.
    for (const auto &[page, exists] : std::vector<std::pair<std::string, bool>>{
             {"<h2>Иван</h1>", true}, {"<h1>Иван </h1>", false}, {"<h1>Иван</h2>", false}, {"", false}}) {
        // A named copy: Clang before 16 cannot capture a structured binding.
        const std::string &wall = page;
        const Fetcher fetch = [&](const std::string &address) {
            return address == OnlineListAddress() ? cp(list) : cp(wall);
        };
        const StatusAnswer answer = CheckStatus(fetch, [] { return cp("Иван"); });
        // Prints the wall, so a failing case can be told apart from the others.
        EXPECT_EQ(answer.outcome == StatusOutcome::Activity, exists) << wall;
    }
}

// A case for cutting the account number out of a wall heading for a given nick; nullopt means no
// number is expected.
struct NumberCutCase {
    const char *name;
    std::string page; // UTF-8
    std::string nick; // UTF-8
    std::optional<std::string> number;
};

void PrintTo(const NumberCutCase &c, std::ostream *os) {
    *os << c.name;
}

class NickToNumberTest : public ::testing::TestWithParam<NumberCutCase> {};

TEST_P(NickToNumberTest, CutsTheNumberBeforeTheNick) {
    const NumberCutCase &c = GetParam();
    const std::optional<PageText> got = NickToNumber(cp(c.page), cp(c.nick));
    // A mismatch in presence stops the test before *got would be read.
    ASSERT_EQ(got.has_value(), c.number.has_value());
    if (got) {
        EXPECT_EQ(utf(*got), *c.number);
    }
}

// As the cases show, the two bytes after "Стена пользователя" are skipped whatever they are. The
// number runs up to the blank before the nick, only the first heading counts, and both the marker
// and the nick must match in case.
INSTANTIATE_TEST_SUITE_P(
    Pages, NickToNumberTest,
    ::testing::Values(
        NumberCutCase{"Heading", kWall, "Иван", "100234"},
        NumberCutCase{"AnySeparatorBytes", "<h1>Стена пользователя -100234 Иван</h1>", "Иван", "100234"},
        NumberCutCase{"FirstHeadingCounts",
                      "<h1>Стена пользователя: 1 Иван</h1><h1>Стена пользователя: 2 Иван</h1>", "Иван", "1"},
        NumberCutCase{"EmptyNumberIsAnEmptyResult", "<h1>Стена пользователя:  Иван</h1>", "Иван", ""},
        NumberCutCase{"NickInOtherCase", kWall, "иван", std::nullopt},
        NumberCutCase{"NoHeading", "<p>Пользователь не найден</p>", "Иван", std::nullopt},
        NumberCutCase{"MarkerInOtherCase", "<h1>стена пользователя: 100234 Иван</h1>", "Иван", std::nullopt}),
    [](const auto &test) { return std::string(test.param.name); });

// A case for cutting the nick that follows the number in a wall heading.
struct NickCutCase {
    const char *name;
    std::string page; // UTF-8
    std::optional<std::string> nick;
};

void PrintTo(const NickCutCase &c, std::ostream *os) {
    *os << c.name;
}

class NumberToNickTest : public ::testing::TestWithParam<NickCutCase> {};

TEST_P(NumberToNickTest, CutsTheNickAfterTheNumber) {
    const NickCutCase &c = GetParam();
    const std::optional<PageText> got = NumberToNick(cp(c.page));
    ASSERT_EQ(got.has_value(), c.nick.has_value());
    if (got) {
        EXPECT_EQ(utf(*got), *c.nick);
    }
}

// The nick runs from after the number's blank up to "</h1>" and keeps its inner blanks. When no
// end tag follows, it takes the whole rest of the page.
INSTANTIATE_TEST_SUITE_P(
    Pages, NumberToNickTest,
    ::testing::Values(NickCutCase{"Heading", kWall, "Иван"},
                      NickCutCase{"NickWithBlank", "<h1>Стена пользователя: 7 Иван Грозный</h1>",
                                  "Иван Грозный"},
                      NickCutCase{"NoHeadingEndGivesWholeRemainder",
                                  "<h1>Стена пользователя: 7 Иван\n<p>x</p>", "Иван\n<p>x</p>"},
                      NickCutCase{"NoHeading", "<p>Пользователь не найден</p>", std::nullopt}),
    [](const auto &test) { return std::string(test.param.name); });

} // namespace
