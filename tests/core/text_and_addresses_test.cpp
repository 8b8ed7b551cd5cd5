/*
 * Tests the core helpers for page text and addresses: byte search and trimming of page text, the
 * Windows-1251 conversions, the address builders driven by replaceable settings, the local-site
 * check, the account-number check and the choice of message language. Table-driven suites push
 * each case through one assertion. The address fixture installs test settings in SetUp and
 * restores the built-in ones in TearDown, so the other tests see the defaults. Comparisons are on
 * raw bytes, so every Cyrillic expectation is built with Utf8ToCp1251.
 */
#include "core/cp1251.h"
#include "core/http/resolver.h"
#include "core/message_language.h"
#include "core/nick_lookup.h"
#include "core/page_reading.h"
#include "core/site_addresses.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using korvex::http::IsLocalSite;
using korvex::http::IsLoopbackName;

using namespace korvex;

namespace {

// One FindText case: the pattern, the text searched and the expected one-based position, where 0
// means no match.
struct FindCase {
    std::string pattern;
    std::string text;
    std::size_t expected;
};

class FindTextTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTextTest, GivesOneBasedPositionOfFirstMatch) {
    const auto &c = GetParam();
    EXPECT_EQ(FindText(c.pattern, c.text), c.expected);
}

// "bc" in "abcabc" gives 2, not 5, because only the first match counts. An empty pattern gives 0,
// and the last case shows that an embedded NUL is compared like any other byte.
INSTANTIATE_TEST_SUITE_P(Cases, FindTextTest,
                         ::testing::Values(FindCase{"abc", "abc", 1}, FindCase{"c", "abcabc", 3},
                                           FindCase{"bc", "abcabc", 2}, FindCase{"", "abc", 0},
                                           FindCase{"x", "abc", 0}, FindCase{"abcd", "abc", 0},
                                           FindCase{"ABC", "abc", 0}, // case matters
                                           FindCase{"a", "", 0},
                                           FindCase{std::string("\0b", 2), std::string("a\0b", 3), 2}));

// Each Cyrillic letter is one byte in Windows-1251: "<h1>" (4) plus "Стена " (6), "пользователя: "
// (14) and "7 " (2) makes 26, so "Иван" starts at 27. The lowercase "и" is a different byte, so it
// gives 0.
TEST(FindTextTest, ComparesWindows1251BytesExactly) {
    const std::string page = Utf8ToCp1251("<h1>Стена пользователя: 7 Иван</h1>");
    EXPECT_EQ(FindText(Utf8ToCp1251("Иван</h1>"), page), 27u);
    EXPECT_EQ(FindText(Utf8ToCp1251("иван</h1>"), page), 0u);
}

struct EditCase {
    long long arg;
    std::string expected;
};

class DropLeadingTest : public ::testing::TestWithParam<EditCase> {};

// DropLeading removes arg bytes from the front of the text.
TEST_P(DropLeadingTest, RemovesLeadingBytes) {
    PageText text = "abcdef";
    DropLeading(text, GetParam().arg);
    EXPECT_EQ(text, GetParam().expected);
}

// Zero and negative counts leave the text whole. Any count at or past the length, up to LLONG_MAX,
// empties it.
INSTANTIATE_TEST_SUITE_P(Cases, DropLeadingTest,
                         ::testing::Values(EditCase{0, "abcdef"}, EditCase{-3, "abcdef"},
                                           EditCase{1, "bcdef"}, EditCase{5, "f"}, EditCase{6, ""},
                                           EditCase{7, ""}, EditCase{LLONG_MAX, ""}));

class CutAtTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(CutAtTest, KeepsBytesBeforePosition) {
    PageText text = "abcdef";
    CutAt(text, GetParam().arg);
    EXPECT_EQ(text, GetParam().expected);
}

// CutAt keeps the bytes before one-based position arg: 4 keeps "abc" and 1 keeps nothing. Zero,
// negative and past-the-end positions keep everything.
INSTANTIATE_TEST_SUITE_P(Cases, CutAtTest,
                         ::testing::Values(EditCase{0, "abcdef"}, // a missing end marker keeps everything
                                           EditCase{-1, "abcdef"}, EditCase{1, ""}, EditCase{4, "abc"},
                                           EditCase{6, "abcde"}, EditCase{7, "abcdef"}));

// A character that Windows-1251 lacks, here a CJK ideograph, becomes a single '?'.
TEST(Cp1251Test, RoundTripsCyrillicAndReplacesWhatTheCodePageLacks) {
    const std::string bytes = Utf8ToCp1251("Иван ёЁ №");
    EXPECT_EQ(bytes, "\xC8\xE2\xE0\xED \xB8\xA8 \xB9");
    EXPECT_EQ(Cp1251ToUtf8(bytes), "Иван ёЁ №");
    EXPECT_EQ(Utf8ToCp1251("a日b"), "a?b");
    EXPECT_EQ(Utf8ToCp1251(""), "");
}

class AddressesTest : public ::testing::Test {
  protected:
    // The host carries a port, and the designer's nick is stored as Windows-1251 bytes, as the
    // address builders expect.
    void SetUp() override {
        AddressSettings s = BuiltInAddresses();
        s.siteHost = "korvex.localhost:8080";
        s.projectSiteAddress = "http://own.example/";
        s.wallBuilderAddress = "http://builder.example/";
        s.designerNick = Utf8ToCp1251("Дизайнер");
        SetAddressesForTesting(s);
    }
    // Restoring the built-in settings keeps these test addresses from leaking into later tests.
    void TearDown() override { SetAddressesForTesting(BuiltInAddresses()); }
};

TEST_F(AddressesTest, FormsEveryAddressFromItsBase) {
    const std::string page = "http://www.korvex.localhost:8080/";
    const std::string bare = "http://korvex.localhost:8080/";
    EXPECT_EQ(OnlineListAddress(), page + "index.php?cf=html-usersonline");
    EXPECT_EQ(WallByNickAddress("Bob"), page + "wall_Bob");
    EXPECT_EQ(WallByNumberAddress("123"), page + "index.php?cf=wall-viewuser&uid=123");
    EXPECT_EQ(GraphAddress("123"), bare + "grafuser.php?uid=123");
    EXPECT_EQ(ChartImageAddress(), bare + "birjacr/mini1.png");
    EXPECT_EQ(ReferralListAddress("5"), page + "index.php?cf=birja-refusers&go=1&brf_uid=5");
    EXPECT_EQ(PersonWallAddress(Addresses().designerNick), page + "wall_%E4%E8%E7%E0%E9%ED%E5%F0");
    EXPECT_EQ(PersonWallAddress("MiXeD"), page + "wall_mixed");
}

// Every byte outside the unreserved set is percent-encoded with uppercase hex, so '?', '#', '/',
// '&' and '=' in a nick or number stay inside their one path or query component.
TEST_F(AddressesTest, UserTextCannotChangeWhichPageIsAsked) {
    const std::string page = "http://www.korvex.localhost:8080/";
    EXPECT_EQ(WallByNickAddress(Utf8ToCp1251("Иван")), page + "wall_%C8%E2%E0%ED");
    EXPECT_EQ(WallByNickAddress("a?b#c/d e%f\\"), page + "wall_a%3Fb%23c%2Fd%20e%25f%5C");
    EXPECT_EQ(WallByNumberAddress("1&uid=2"), page + "index.php?cf=wall-viewuser&uid=1%26uid%3D2");
    EXPECT_EQ(EncodeComponent("AZaz09-._~"), "AZaz09-._~");
}

// Two entries come from the settings rather than the site host: the builder address and the
// project site address.
TEST_F(AddressesTest, QuickLinksInMenuOrder) {
    const std::string page = "http://www.korvex.localhost:8080/";
    const auto links = QuickLinks();
    const std::pair<const char *, std::string> expected[] = {
        {"Новая идея", page + "index.php?cf=idea-addnewidea"},
        {"Конструктор HTML", "http://builder.example/"},
        {"Создать новый вопрос", page + "index.php?cf=otvet-addnewvopros"},
        {"Создать новый пин-код", page + "index.php?cf=pin-addpinkod"},
        {"Создать новую заметку", page + "index.php?cf=nb-addnote&type=0"},
        {"Мгновенный вывод денег", "http://own.example/index/sistema_vykupa_kreditov_korvex_ru/0-59"},
        {"Добавить ставку на биржу кредитов", page + "index.php?cf=cr-birjacradd"},
        {"Создать новый конкурс для рефералов", page + "index.php?cf=kon-addrefkonkurs"},
    };
    // ASSERT stops the test here, so the loop never reads past the end of expected.
    ASSERT_EQ(links.size(), std::size(expected));
    for (std::size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].caption, expected[i].first) << i;
        EXPECT_EQ(links[i].address, expected[i].second) << i;
    }
}

// Both ASCII and Cyrillic capitals are lowered, including Ё to ё, and letters already lower stay
// as they are.
TEST(LowerCp1251Test, LowersAsciiAndCyrillic) {
    EXPECT_EQ(LowerCp1251(Utf8ToCp1251("ABCxyz АЯЁ ая")), Utf8ToCp1251("abcxyz аяё ая"));
}

struct HostCase {
    const char *host;
    bool local;
};

// One rule for the client, the watch policy and korvex-cli: a name of this machine, never an address.
TEST(LocalSiteTest, OnlyNamesOfThisMachine) {
    // A name is accepted, with an optional trailing dot and an optional port from 1 to 65535. Any
    // IP literal is refused, loopback included, as are underscores, user info, paths, empty ports
    // and ports that are not all digits.
    const HostCase cases[] = {
        {"localhost", true},
        {"LocalHost:1", true},
        {"korvex.localhost:18733", true},
        {"a-b.c.localhost", true},
        {"localhost.", true},
        {"localhost.:80", true},
        {"[::1]", false},
        {"[::1]:65535", false},
        {"127.0.0.1", false},
        {"127.255.255.255:80", false},
        {".localhost", false},
        {"a_b.localhost", false},
        {"localhost:", false},
        {"localhost:0", false},
        {"localhost:65536", false},
        {"localhost:8o", false},
        {"localhost:80:80", false},
        {"user@localhost", false},
        {"localhost/x", false},
        {"evil.com/x.localhost", false},
        {"example.com", false},
        {"localhost.example.com", false},
        {"", false},
    };
    for (const HostCase &c : cases)
        EXPECT_EQ(IsLocalSite(c.host), c.local) << c.host;
    // IsLoopbackName judges the name alone, case-insensitively, so a name with a port is refused.
    EXPECT_TRUE(IsLoopbackName("Korvex.LOCALHOST"));
    EXPECT_FALSE(IsLoopbackName("localhost:80"));
}

TEST(AccountNumberTest, OneToTwentyAsciiDigits) {
    // One to twenty ASCII digits pass, including "0".
    for (const std::string &number : std::vector<std::string>{"0", "100234", std::string(20, '9')})
        EXPECT_TRUE(IsAccountNumber(number)) << number;
    // Refused: empty, 21 digits, 3,145,728 digits, spaces, signs, an embedded NUL, fullwidth
    // digits and a lone non-ASCII byte. The failure message prints only the size, so the long
    // input is never dumped.
    for (const std::string &number :
         std::vector<std::string>{std::string(), std::string(21, '1'), std::string(3u << 20, '7'),
                                  std::string("12 3"), std::string("-1"), std::string("12a"),
                                  std::string("1\0", 2), Utf8ToCp1251("１２"), std::string("\xb9")})
        EXPECT_FALSE(IsAccountNumber(number)) << number.size();
}

} // namespace

// The terminal texts' language: the first of LC_ALL, LC_MESSAGES and LANG that is set decides.
TEST(MessageLanguage, FirstSetLocaleVariableDecides) {
    struct Case {
        const char *lcAll;
        const char *lcMessages;
        const char *lang;
        bool russian;
    };
    // An empty variable counts as unset. The language must be exactly lowercase "ru", either alone
    // or followed by '_', '.' or '@', so "rue", "RU" and "en_RU" are not Russian.
    const Case cases[] = {
        {nullptr, nullptr, "ru_RU.UTF-8", true},
        {nullptr, nullptr, "ru", true},
        {nullptr, nullptr, "ru.KOI8-R", true},
        {nullptr, nullptr, "ru@latin", true},
        {"", "", "ru_UA.UTF-8", true}, // empty is unset
        {nullptr, "ru_RU.UTF-8", "C", true},
        {"ru_RU.UTF-8", "C", "C", true},
        {"C", "ru_RU.UTF-8", "ru_RU.UTF-8", false},
        {nullptr, "en_US.UTF-8", "ru_RU.UTF-8", false},
        {nullptr, nullptr, "C.UTF-8", false},
        {nullptr, nullptr, "rue_UA", false}, // Rusyn
        {nullptr, nullptr, "RU_ru", false},
        {nullptr, nullptr, "en_RU", false},
        {nullptr, nullptr, nullptr, false},
    };
    // A null variable is shown as "-" in the failure message.
    for (const Case &c : cases)
        EXPECT_EQ(korvex::RussianLocale(c.lcAll, c.lcMessages, c.lang), c.russian)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " "
            << (c.lang ? c.lang : "-");
}
