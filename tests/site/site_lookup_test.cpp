// The status check and the lookups over real HTTP against the fake site.
#include "core/http/client.h"
#include "core/nick_lookup.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "fake_site.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using korvex::http::FetchError;
using korvex::http::HttpClient;

using namespace korvex;
using korvex::testing::cp;
using korvex::testing::utf;
using korvex::testsite::FakeSite;

namespace {

// Request target the fake site receives for Иван's wall, with the nick percent-encoded into the
// address.
const std::string kIvanWall = "/wall_%C8%E2%E0%ED";
// Request target of the on-line list page.
const std::string kList = "/index.php?cf=html-usersonline";

// Fixture that points the site addresses at this test's own FakeSite and restores the built-in
// addresses afterwards, so later tests see the defaults again.
class SiteTest : public ::testing::Test {
  protected:
    // site is a member, so it is already listening when the constructor body asks for its host.
    SiteTest() {
        AddressSettings settings = BuiltInAddresses();
        settings.siteHost = site.host();
        SetAddressesForTesting(settings);
    }
    ~SiteTest() override { SetAddressesForTesting(BuiltInAddresses()); }

    // Fetches over real HTTP through the shared client; a failure surfaces as a FetchError.
    PageText get(const std::string &address) { return FetchPage(client, address); }

    FakeSite site;
    HttpClient client;
    // Adapts get to the Fetcher shape that CheckStatus and the lookups take.
    Fetcher fetch = [this](const std::string &address) { return get(address); };
};

// A status case holding the exact request targets the site must have received, in order.
struct StatusCase {
    const char *name;
    std::string nick; // UTF-8
    StatusOutcome outcome;
    std::string answer; // UTF-8
    std::vector<std::string> requests;
};

void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

class StatusCheckTest : public SiteTest, public ::testing::WithParamInterface<StatusCase> {};

// The request list shows which pages were asked for. A found member gets the wall twice and then
// the list, a blocked one gets two walls, and an unknown nick gets one wall.
TEST_P(StatusCheckTest, AnswersAndAsksOnlyTheNeededPages) {
    const StatusCase &c = GetParam();
    const PageText nick = cp(c.nick);
    const StatusAnswer answer = CheckStatus(fetch, [&] { return nick; });
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(utf(answer.text), c.answer);
    EXPECT_EQ(site.requests(), c.requests);
}

// The activities come from the fake site's member table, and Гость's own list activity is the one
// answer that is reworded. The last case shows that '?' and '=' in a nick are percent-encoded into
// the wall address, so the nick cannot turn the request into the list page.
INSTANTIATE_TEST_SUITE_P(
    Members, StatusCheckTest,
    ::testing::Values(
        StatusCase{"OnlineWithActivity",
                   "Иван",
                   StatusOutcome::Activity,
                   "Читает стену пользователя Мария",
                   {kIvanWall, kIvanWall, kList}},
        StatusCase{"ViewingTheListIsReworded",
                   "Гость",
                   StatusOutcome::Activity,
                   "Смотрит список пользователей онлайн",
                   {"/wall_%C3%EE%F1%F2%FC", "/wall_%C3%EE%F1%F2%FC", kList}},
        // tester2's row comes first in the list; "tester" must not pick it up.
        StatusCase{"NickThatIsALeadingPartOfAnother",
                   "tester",
                   StatusOutcome::Activity,
                   "Пишет новую заметку",
                   {"/wall_tester", "/wall_tester", kList}},
        StatusCase{"LongerNick",
                   "tester2",
                   StatusOutcome::Activity,
                   "Играет в викторину",
                   {"/wall_tester2", "/wall_tester2", kList}},
        StatusCase{"Offline",
                   "Мария",
                   StatusOutcome::Offline,
                   "не в сети",
                   {"/wall_%CC%E0%F0%E8%FF", "/wall_%CC%E0%F0%E8%FF", kList}},
        StatusCase{"BlockedIsNotLookedUpInTheList",
                   "Злодей",
                   StatusOutcome::Blocked,
                   "аккаунт заблокирован",
                   {"/wall_%C7%EB%EE%E4%E5%E9", "/wall_%C7%EB%EE%E4%E5%E9"}},
        StatusCase{
            "Unknown", "nobody", StatusOutcome::NoSuchMember, "пользователя не существует", {"/wall_nobody"}},
        StatusCase{"NickInAnotherCase",
                   "иван",
                   StatusOutcome::NoSuchMember,
                   "пользователя не существует",
                   {"/wall_%E8%E2%E0%ED"}},
        StatusCase{"NickWithQueryCharacters",
                   "Иван?cf=html-usersonline",
                   StatusOutcome::NoSuchMember,
                   "пользователя не существует",
                   {"/wall_%C8%E2%E0%ED%3Fcf%3Dhtml-usersonline"}}),
    [](const auto &test) { return std::string(test.param.name); });

// A case where the nick source changes once editAfterFetch pages have arrived.
struct EditCase {
    const char *name;
    std::size_t editAfterFetch; // the nick field changes once this many pages are in
    std::string editedNick;     // UTF-8
    std::string answer;         // UTF-8
    std::vector<std::string> requests;
};

void PrintTo(const EditCase &c, std::ostream *os) {
    *os << c.name;
}

class StatusEditTest : public SiteTest, public ::testing::WithParamInterface<EditCase> {};

// The field is read again at each step, so an edit during a fetch steers the steps after it.
TEST_P(StatusEditTest, LaterStepsUseTheEditedNick) {
    const EditCase &c = GetParam();
    PageText nick = cp("Иван");
    std::size_t fetched = 0;
    // Counts completed fetches. The edit happens after the page is in, so the fetch that triggers
    // it still used the old nick's address.
    const Fetcher editing = [&](const std::string &address) {
        PageText page = get(address);
        if (++fetched == c.editAfterFetch)
            nick = cp(c.editedNick);
        return page;
    };
    const StatusAnswer answer = CheckStatus(editing, [&] { return nick; });
    EXPECT_EQ(utf(answer.text), c.answer);
    EXPECT_EQ(site.requests(), c.requests);
}

// After fetch 2, the check has asked for Иван's wall twice, yet it searches the list for Гость and
// gives Гость's reworded activity. After fetch 3, the list already fetched is searched for tester.
INSTANTIATE_TEST_SUITE_P(
    Edits, StatusEditTest,
    ::testing::Values(
        // Иван's wall has no "Мария</h1>".
        EditCase{"DuringFirstWallFetch", 1, "Мария", "пользователя не существует", {kIvanWall}},
        EditCase{"DuringSecondWallFetch",
                 2,
                 "Гость",
                 "Смотрит список пользователей онлайн",
                 {kIvanWall, kIvanWall, kList}},
        EditCase{"DuringListFetch", 3, "tester", "Пишет новую заметку", {kIvanWall, kIvanWall, kList}}),
    [](const auto &test) { return std::string(test.param.name); });

// A lookup case: byNick chooses number-by-nick or nick-by-number, and request is the one target
// the site must see.
struct LookupCase {
    const char *name;
    bool byNick;
    std::string input; // UTF-8
    std::optional<std::string> result;
    std::string request;
};

void PrintTo(const LookupCase &c, std::ostream *os) {
    *os << c.name;
}

class LookupTest : public SiteTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, CutsTheOtherValueFromTheWallHeading) {
    const LookupCase &c = GetParam();
    const PageText input = cp(c.input);
    const TextSource source = [&] { return input; };
    // Both directions read the input through source and fetch a single wall page.
    const std::optional<PageText> got =
        c.byNick ? LookupNumberByNick(fetch, source) : LookupNickByNumber(fetch, source);
    ASSERT_EQ(got.has_value(), c.result.has_value());
    if (got) {
        EXPECT_EQ(utf(*got), *c.result);
    }
    // Exactly one request per lookup, whether or not a value was found.
    EXPECT_EQ(site.requests(), std::vector<std::string>{c.request});
}

// In the ampersand case, '&' and '=' in the number are percent-encoded into a single uid value, so
// the input cannot add a second uid parameter, and the site finds no member for it.
INSTANTIATE_TEST_SUITE_P(
    Members, LookupTest,
    ::testing::Values(
        LookupCase{"NickFound", true, "Иван", "100234", kIvanWall},
        LookupCase{"BlockedNickFound", true, "Злодей", "100666", "/wall_%C7%EB%EE%E4%E5%E9"},
        LookupCase{"PrefixNick", true, "tester", "100500", "/wall_tester"},
        LookupCase{"UnknownNick", true, "nobody", std::nullopt, "/wall_nobody"},
        LookupCase{"NickInAnotherCase", true, "иван", std::nullopt, "/wall_%E8%E2%E0%ED"},
        LookupCase{"NumberFound", false, "100777", "Мария", "/index.php?cf=wall-viewuser&uid=100777"},
        // The site reads the number as an integer; the nick comes out whole.
        LookupCase{"NumberWithLeadingZero", false, "0100234", "Иван",
                   "/index.php?cf=wall-viewuser&uid=0100234"},
        LookupCase{"UnknownNumber", false, "5", std::nullopt, "/index.php?cf=wall-viewuser&uid=5"},
        LookupCase{"NumberWithAmpersand", false, "100234&uid=100777", std::nullopt,
                   "/index.php?cf=wall-viewuser&uid=100234%26uid%3D100777"}),
    [](const auto &test) { return std::string(test.param.name); });

// The address is built from Иван, but the cut uses tester, the value read after the fetch. Иван's
// heading has no match for tester, so the lookup gives nullopt.
TEST_F(SiteTest, NickLookupCutsWithTheNickEditedDuringTheFetch) {
    PageText nick = cp("Иван");
    const Fetcher editing = [&](const std::string &address) {
        PageText page = get(address);
        nick = cp("tester");
        return page;
    };
    EXPECT_EQ(LookupNumberByNick(editing, [&] { return nick; }), std::nullopt);
    EXPECT_EQ(site.requests(), std::vector<std::string>{kIvanWall});
}

// Graph pages carry the number in their title and an SVG chart that is the same for the same
// number and differs between numbers.
TEST_F(SiteTest, ServesTheOtherPagesOfTheSite) {
    const PageText graph = utf(get(GraphAddress("100234")));
    EXPECT_NE(graph.find("<title>График пользователя 100234</title>"), std::string::npos);
    EXPECT_NE(graph.find("<svg"), std::string::npos);
    EXPECT_EQ(utf(get(GraphAddress("100500"))), utf(get(GraphAddress("100500"))))
        << "same number, same chart";
    EXPECT_NE(utf(get(GraphAddress("100500"))), utf(get(GraphAddress("100501"))));

    const PageText png = get(ChartImageAddress());
    ASSERT_GT(png.size(), 24u);
    // The first eight bytes are the PNG signature. Bytes 16 to 23 are the IHDR width and height in
    // big-endian order, here 345 by 217.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes starting at offset at as one big-endian unsigned number.
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 345u);
    EXPECT_EQ(be32(20), 217u);

    // Only links under the site's page base are fetched, and each page must echo its own "cf="
    // parameter.
    for (const QuickLink &link : QuickLinks()) {
        if (!link.address.starts_with(PageBase()))
            continue;
        const std::size_t cf = link.address.find("cf=");
        // Takes "cf=" up to the next '&'. With no '&', find gives npos and substr keeps the rest
        // of the address.
        const std::string asked = link.address.substr(cf, link.address.find('&', cf) - cf);
        EXPECT_NE(get(link.address).find(asked), std::string::npos) << link.address;
    }

    // An unknown path must fail, with the 404 status line as the error text.
    try {
        get(PageBase() + "no_such_page");
        ADD_FAILURE() << "a missing page was accepted";
    } catch (const FetchError &e) {
        EXPECT_STREQ(e.what(), "HTTP/1.1 404 Not Found");
    }
}

// With 2^20 = 1048576 bytes of padding, the list must reach that size but stay under 4096 bytes
// more. tester's row must fall in the last 2048 bytes, so the filler goes before the members. The
// check must still find tester's own activity, not that of tester2, whose row comes first.
TEST_F(SiteTest, PaddedOnlineListKeepsTheMembersNearTheEnd) {
    site.setOnlineListPadding(1 << 20);
    const PageText list = get(OnlineListAddress());
    EXPECT_GE(list.size(), 1u << 20);
    EXPECT_LT(list.size(), (1u << 20) + 4096);
    EXPECT_GT(list.find(cp("<b>tester</b>")), list.size() - 2048);
    EXPECT_EQ(utf(CheckStatus(fetch, [] { return PageText("tester"); }).text), "Пишет новую заметку");
}

TEST_F(SiteTest, OnlineCycleTakesTheMemberOffAndOnWithChangingActivities) {
    site.setOnlineCycle("Мария", std::chrono::seconds(1), std::chrono::seconds(2),
                        {"Читает стену пользователя Иван", "Пишет новую заметку"});
    // The answers as they change, until the cycle has come round to off-line again.
    std::vector<std::string> seen;
    // The cycle is 1 s off-line, then 2 s on-line split into two 1 s activities. Polling every 50
    // ms records each change of answer, and the 30 s deadline keeps a cycle that never turns from
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        const std::string answer = utf(CheckStatus(fetch, [] { return cp("Мария"); }).text);
        if (seen.empty() || seen.back() != answer)
            seen.push_back(answer);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"не в сети", "Читает стену пользователя Иван",
                                              "Пишет новую заметку", "не в сети"}));
    // The others keep their fixed states, and setOnline() ends the cycle.
    EXPECT_EQ(utf(CheckStatus(fetch, [] { return cp("Иван"); }).text), "Читает стену пользователя Мария");
    // setOnline on the cycling nick ends the cycle, so the fixed activity shows at once.
    site.setOnline("Мария", "Играет в викторину");
    EXPECT_EQ(utf(CheckStatus(fetch, [] { return cp("Мария"); }).text), "Играет в викторину");
}

// Destroying a site mid-delay must break the held connection promptly rather than wait out the
// hour, and the client must see that as a FetchError.
TEST(FakeSiteTest, ShutdownEndsADelayedResponse) {
    auto site = std::make_unique<FakeSite>();
    site->setDelay(std::chrono::hours(1));
    HttpClient client;
    const std::string address = "http://127.0.0.1:" + std::to_string(site->port()) + "/wall_tester";
    auto pending = std::async(std::launch::async, [&] { return client.Get(address); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the site has logged the request, so the reset below hits a response that is
    // already being held back.
    while (site->requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(site->requests().size(), 1u);
    site.reset(); // must not wait out the hour
    EXPECT_THROW(pending.get(), FetchError);
}

// One Get must take at least the 300 ms delay from start to finish.
TEST(FakeSiteTest, DelayHoldsTheResponseBack) {
    FakeSite site;
    site.setDelay(std::chrono::milliseconds(300));
    HttpClient client;
    const auto start = std::chrono::steady_clock::now();
    client.Get("http://127.0.0.1:" + std::to_string(site.port()) + "/wall_tester");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

} // namespace
