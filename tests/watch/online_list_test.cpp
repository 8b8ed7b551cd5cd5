// The one-pass reading of the on-line list against the status check's own cut, on hand-made pages.
#include "core/online_list.h"
#include "core/status_check.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvex;
using korvex::testing::cp;

namespace {

const std::string kOpen = "<td class=\"nobdr\"><b>";

struct ListCase {
    const char *name;
    std::string page; // UTF-8
    std::vector<std::string> nicks;
};

void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

class OnlineListTest : public ::testing::TestWithParam<ListCase> {};

// Whatever the page, each nick gets what CheckStatus answers for it (its walls say it exists).
TEST_P(OnlineListTest, AgreesWithTheStatusCheck) {
    const ListCase &c = GetParam();
    const PageText page = cp(c.page);
    std::vector<PageText> nicks;
    for (const std::string &n : c.nicks)
        nicks.push_back(cp(n));
    const std::vector<std::optional<PageText>> found = OnlineActivities(page, nicks);
    ASSERT_EQ(found.size(), nicks.size());
    for (std::size_t i = 0; i < nicks.size(); ++i) {
        const PageText &nick = nicks[i];
        const Fetcher fetch = [&](const std::string &address) -> PageText {
            if (address.find("usersonline") != std::string::npos)
                return page;
            return cp("<h1>Стена пользователя: 1 ") + nick + "</h1>";
        };
        const StatusAnswer expected = CheckStatus(fetch, [&] { return nick; });
        SCOPED_TRACE(c.nicks[i]);
        if (expected.outcome == StatusOutcome::Offline) {
            EXPECT_FALSE(found[i].has_value()) << Cp1251ToUtf8(*found[i]);
        } else {
            ASSERT_EQ(expected.outcome, StatusOutcome::Activity);
            ASSERT_TRUE(found[i].has_value());
            EXPECT_EQ(Cp1251ToUtf8(*found[i]), Cp1251ToUtf8(expected.text));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, OnlineListTest,
    ::testing::Values(
        ListCase{"PlainRows",
                 kOpen + "Иван</b>, Читает</td></tr>" + kOpen + "Мария</b>, Пишет</td></tr>",
                 {"Иван", "Мария", "Пётр", "Ива", "ван"}},
        ListCase{"NickIsAPrefixOfAnother",
                 kOpen + "tester2</b>, A</td>" + kOpen + "tester</b>, B</td>",
                 {"tester", "tester2", "test"}},
        ListCase{"FirstRowOfANickWins",
                 kOpen + "Иван</b>, первый</td>" + kOpen + "Иван</b>, второй</td>",
                 {"Иван"}},
        ListCase{"OwnListActivityReplacedOnlyWhenExact",
                 kOpen + "a</b>, Смотрит этот список :-)</td>" + kOpen +
                     "b</b>, Смотрит этот список :-) </td>",
                 {"a", "b"}},
        ListCase{
            "NoCellEndLeavesTheRemainder", kOpen + "a</b>, пишет" + kOpen + "b</b>, без конца", {"a", "b"}},
        ListCase{"PageEndsRightAfterTheNick", kOpen + "a</b>", {"a"}},
        ListCase{"PageEndsOneByteAfterTheNick", kOpen + "a</b>,", {"a"}},
        ListCase{
            "RowOpeningInsideAnActivity", kOpen + "a</b>, смотрит " + kOpen + "b</b>, x</td>", {"a", "b"}},
        ListCase{"NickRunsIntoTheNextRow", kOpen + "a" + kOpen + "b</b>, x</td>", {"b", "a" + kOpen + "b"}},
        ListCase{
            "NickHoldingTheNickEnd", kOpen + "a</b>b</b>, x</td>" + kOpen + "a</b>, y</td>", {"a</b>b", "a"}},
        ListCase{"NoNickEndAnywhere", kOpen + "a, x</td>", {"a"}}, ListCase{"EmptyPage", "", {"a"}},
        ListCase{"EmptyActivity", kOpen + "a</b>, </td>", {"a"}},
        ListCase{"OtherCaseIsAnotherNick", kOpen + "Tester</b>, x</td>", {"tester", "Tester"}}),
    [](const auto &test) { return std::string(test.param.name); });

// Rows without the cell end: a search per row from its start would be quadratic, and a copy of the
// rest of the page per row would take memory with the square of the page.
TEST(OnlineListSizeTest, ThousandsOfRowsWithoutCellEndAreAllReadAndCut) {
    PageText page;
    std::vector<PageText> nicks;
    for (int n = 0; n < 20000; ++n) {
        nicks.push_back("u" + std::to_string(n));
        page += kOpen + nicks.back() + "</b>, x";
    }
    nicks.push_back("u0"); // the same nick twice gets the same answer
    const auto found = OnlineActivities(page, nicks);
    ASSERT_EQ(found.size(), nicks.size());
    for (const auto &activity : found) {
        ASSERT_TRUE(activity.has_value());
        ASSERT_LE(activity->size(), kWatchActivityLimit);
    }
    EXPECT_EQ(found[19999], PageText("x"));
    const std::size_t firstActivity = kOpen.size() + 2 + 4 + 2;
    EXPECT_EQ(found[0], page.substr(firstActivity, kWatchActivityLimit));
    EXPECT_EQ(found[20000], found[0]);
}

// Only the watch list's copy is cut: the own-list text is still replaced whole, and the status
// check itself keeps the whole remainder.
TEST(OnlineListSizeTest, LongActivitiesAreCutAfterTheOwnListReplacement) {
    const std::string longActivity(kWatchActivityLimit + 500, 'a');
    const PageText page = kOpen + "long</b>, " + longActivity + "</td>" + kOpen + "own</b>, " +
                          status_marks::OwnListActivity() + "</td>" + kOpen + "a</b>b</b>, " + longActivity;
    const auto found = OnlineActivities(page, {"long", "own", "a</b>b"});
    EXPECT_EQ(found[0], PageText(kWatchActivityLimit, 'a'));
    EXPECT_EQ(found[1], status_marks::OwnListReplacement());
    EXPECT_EQ(found[2], PageText(kWatchActivityLimit, 'a'));

    const Fetcher fetch = [&](const std::string &address) -> PageText {
        if (address.find("usersonline") != std::string::npos)
            return page;
        return cp("<h1>Стена пользователя: 1 long</h1>");
    };
    EXPECT_EQ(CheckStatus(fetch, [] { return PageText("long"); }).text, longActivity);
}

} // namespace

namespace {

// Rows that start at every offset within the 16-byte steps of the search, and end the page.
TEST(OnlineListSizeTest, RowsAtEveryOffsetAndAtThePageEnd) {
    for (std::size_t lead = 0; lead < 40; ++lead) {
        PageText page(lead, '<');
        for (int n = 0; n < 5; ++n)
            page += std::string(static_cast<std::size_t>(n), '>') + kOpen + "n" + std::to_string(n) +
                    "</b>, a" + std::to_string(n) + "</td>";
        page += kOpen + "last</b>, z";
        const auto found = OnlineActivities(page, {"n0", "n1", "n2", "n3", "n4", "last", "none"});
        SCOPED_TRACE(lead);
        for (int n = 0; n < 5; ++n)
            EXPECT_EQ(found[static_cast<std::size_t>(n)], PageText("a" + std::to_string(n)));
        EXPECT_EQ(found[5], PageText("z"));
        EXPECT_FALSE(found[6].has_value());
    }
}

} // namespace
