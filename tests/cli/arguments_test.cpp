// korvex-cli's argument checks and its help, read from the command table.
#include "cli/commands.h"
#include "cli/texts.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvex::cli::ParseResult;

// The four outcomes a case can expect; the switch in the test below picks its checks by this
// value.
enum class Answer { Runs, BadUsage, Help, Version };

// One row of the parameterised table: name becomes the test's name, args are the words after the
// program name, and answer picks which checks apply.
struct ParseCase {
    const char *name;
    std::vector<std::string> args;
    Answer answer;
    // Runs: the invocation as described by describe(); BadUsage: the reason on the first line.
    std::string detail;
};

// googletest calls this when it prints a parameter, so failure output names the case rather than
// dumping its fields, some of which hold escape bytes.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

// ParseArguments takes string_views, so the views are built over the strings in args, which
// outlive the call.
ParseResult parse(const std::vector<std::string> &args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return korvex::cli::ParseArguments(views);
}

// "status json every=60 rounds=2 periods usual site=HOST [a|b]", arguments back in UTF-8.
std::string describe(const korvex::cli::Invocation &invocation) {
    // Builds the text in a fixed order whatever order the options came in: name, json, every,
    // rounds, periods, usual, site, then the bracketed arguments. For example, watch --every 60
    // --rounds 3 a b gives "watch every=60 rounds=3 [a|b]", and a repeated --every shows only the
    // value the parser kept.
    std::string text(invocation.name);
    if (invocation.json)
        text += " json";
    if (invocation.everySeconds)
        text += " every=" + std::to_string(*invocation.everySeconds);
    if (invocation.rounds)
        text += " rounds=" + std::to_string(*invocation.rounds);
    if (invocation.periods)
        text += " periods";
    if (invocation.usual)
        text += " usual";
    if (invocation.siteHost)
        text += " site=" + *invocation.siteHost;
    text += " [";
    // A "|" goes before every argument but the first, so three arguments give "[a|b|a]" and none
    // would give "[]".
    for (std::size_t i = 0; i < invocation.arguments.size(); ++i)
        text += (i ? "|" : "") + korvex::testing::utf(invocation.arguments[i]);
    return text + "]";
}

// An empty fixture: each ParseCase from the table below runs through the one TEST_P body.
class ParseArgumentsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgumentsTest, AnswerExitCodeAndText) {
    const ParseCase &c = GetParam();
    // The parser runs once per case; each branch then checks invocation, exit code, out and err
    // together, so a result that is right in one respect but wrong in another still fails.
    const ParseResult result = parse(c.args);
    switch (c.answer) {
    case Answer::Runs:
        // ASSERT ends this case when no invocation came back, since describe() would dereference
        // it; streaming err shows the parser's reason in the failure.
        ASSERT_TRUE(result.invocation) << result.err;
        EXPECT_EQ(describe(*result.invocation), c.detail);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        return;
    case Answer::BadUsage:
        EXPECT_FALSE(result.invocation);
        // Bad usage is answered with exit code 64 and nothing on out; only err carries the reason,
        // prefixed with the program name.
        EXPECT_EQ(result.exitCode, 64);
        EXPECT_EQ(result.out, "");
        // The fault and a pointer to --help, not the whole help.
        EXPECT_EQ(result.err, "korvex-cli: " + c.detail + "\nTry 'korvex-cli --help'.\n");
        return;
    case Answer::Help:
    case Answer::Version:
        EXPECT_FALSE(result.invocation);
        EXPECT_EQ(result.exitCode, 0);
        // Help and Version share these checks: exit 0, no invocation, nothing on err, and out is
        // either the whole usage text or the program name, the version the build defines and a
        // newline.
        EXPECT_EQ(result.out, c.answer == Answer::Help ? korvex::cli::UsageText()
                                                       : "korvex-cli " KORVEX_EXPECTED_VERSION "\n");
        EXPECT_EQ(result.err, "");
        return;
    }
}

// Shared by two cases whose host is not loopback, one of which also shows that this check wins
// over a later --help.
const std::string kNotLoopback =
    "--site-host takes only localhost or a name under .localhost, with an optional "
    "port: the pages are asked of www. + host";

// The table also fixes precedence: --help or --version wins over what follows it, while a bad
// option, an unknown command or a bad --site-host before it wins instead. Control bytes in a word
// come back as "?". The last lambda names each test after its case, so names must stay unique and
// made of letters and digits only, as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParseArgumentsTest,
    ::testing::Values(
        ParseCase{"Status", {"status", "Иван"}, Answer::Runs, "status [Иван]"},
        ParseCase{"StatusSeveral", {"status", "a", "b", "a"}, Answer::Runs, "status [a|b|a]"},
        ParseCase{"StatusJson", {"status", "--json", "a"}, Answer::Runs, "status json [a]"},
        ParseCase{"Id", {"id", "tester2"}, Answer::Runs, "id [tester2]"},
        ParseCase{"Nick", {"nick", "100777"}, Answer::Runs, "nick [100777]"},
        ParseCase{
            "HistoryPeriods", {"history", "--periods", "Мария"}, Answer::Runs, "history periods [Мария]"},
        ParseCase{"HistoryUsual", {"history", "--usual", "Мария"}, Answer::Runs, "history usual [Мария]"},
        ParseCase{"WatchOptions",
                  {"watch", "--every", "60", "--rounds", "3", "a", "b"},
                  Answer::Runs,
                  "watch every=60 rounds=3 [a|b]"},
        ParseCase{"WatchLastEveryCounts",
                  {"watch", "--every", "60", "--every", "61", "a"},
                  Answer::Runs,
                  "watch every=61 [a]"},
        ParseCase{"SiteHostBeforeTheCommand",
                  {"--site-host", "localhost:1", "id", "x"},
                  Answer::Runs,
                  "id site=localhost:1 [x]"},
        ParseCase{"SiteHostAfterTheCommand",
                  {"status", "--site-host", "localhost:8080", "x"},
                  Answer::Runs,
                  "status site=localhost:8080 [x]"},
        // Options end at the first argument or at "--": what follows is an argument, however it starts.
        ParseCase{"OptionsAfterAnArgument",
                  {"status", "x", "--json", "--every", "1", "--help", "--"},
                  Answer::Runs,
                  "status [x|--json|--every|1|--help|--]"},
        ParseCase{"DoubleDashBeforeANick", {"status", "--", "--json"}, Answer::Runs, "status [--json]"},
        ParseCase{"DoubleDashAfterAnOption",
                  {"status", "--json", "--", "--json"},
                  Answer::Runs,
                  "status json [--json]"},
        ParseCase{"DoubleDashBeforeTheCommand", {"--", "status", "--help"}, Answer::Runs, "status [--help]"},
        ParseCase{"DoubleDashThenNoCommand",
                  {"--", "--json", "status"},
                  Answer::BadUsage,
                  "unknown command --json"},

        ParseCase{"Help", {"--help"}, Answer::Help, ""},
        ParseCase{"HelpAfterTheCommand", {"status", "--help"}, Answer::Help, ""},
        ParseCase{"HelpBeforeABadOption", {"--help", "--bogus"}, Answer::Help, ""},
        ParseCase{"Version", {"--version"}, Answer::Version, ""},
        ParseCase{"VersionAfterTheCommand", {"watch", "--version", "x"}, Answer::Version, ""},

        ParseCase{"Nothing", {}, Answer::BadUsage, "no command given"},
        ParseCase{"OnlyOptions", {"--site-host", "localhost"}, Answer::BadUsage, "no command given"},
        ParseCase{"UnknownCommand", {"whois", "x"}, Answer::BadUsage, "unknown command whois"},
        ParseCase{"UnknownCommandBeforeABadOption",
                  {"whois", "--bogus"},
                  Answer::BadUsage,
                  "unknown command whois"},
        ParseCase{"UnknownCommandShownSafely",
                  {"who\x1b]0;t\x07is"},
                  Answer::BadUsage,
                  "unknown command who?]0;t?is"},
        ParseCase{"SingleDashIsACommandWord", {"-x"}, Answer::BadUsage, "unknown command -x"},
        ParseCase{
            "UnknownOption", {"--verbose", "status", "x"}, Answer::BadUsage, "unknown option --verbose"},
        ParseCase{"UnknownOptionShownSafely",
                  {"status", "--bad\x1b[2K", "x"},
                  Answer::BadUsage,
                  "unknown option --bad?[2K"},
        ParseCase{"BadOptionBeforeHelp", {"--bogus", "--help"}, Answer::BadUsage, "unknown option --bogus"},
        ParseCase{"CommandOptionBeforeTheCommand",
                  {"--json", "status", "x"},
                  Answer::BadUsage,
                  "unknown option --json"},
        ParseCase{"JsonWithId", {"id", "--json", "x"}, Answer::BadUsage, "--json goes with status only"},
        ParseCase{"EveryWithStatus",
                  {"status", "--every", "60", "x"},
                  Answer::BadUsage,
                  "--every goes with watch only"},
        ParseCase{"RoundsWithHistory",
                  {"history", "--rounds", "1", "x"},
                  Answer::BadUsage,
                  "--rounds goes with watch only"},
        ParseCase{"PeriodsWithWatch",
                  {"watch", "--periods", "x"},
                  Answer::BadUsage,
                  "--periods goes with history only"},
        ParseCase{"UsualWithStatus",
                  {"status", "--usual", "x"},
                  Answer::BadUsage,
                  "--usual goes with history only"},

        ParseCase{"StatusWithoutNick", {"status"}, Answer::BadUsage, "the command needs at least one nick"},
        ParseCase{"WatchWithOptionsOnly",
                  {"watch", "--rounds", "1"},
                  Answer::BadUsage,
                  "the command needs at least one nick"},
        ParseCase{"IdWithoutNick", {"id"}, Answer::BadUsage, "a command takes exactly one argument"},
        ParseCase{"NickOfTwo", {"nick", "1", "2"}, Answer::BadUsage, "a command takes exactly one argument"},
        ParseCase{"HistoryOfTwo",
                  {"history", "--periods", "a", "b"},
                  Answer::BadUsage,
                  "a command takes exactly one argument"},
        ParseCase{"EmptyNick", {"status", "a", "", "b"}, Answer::BadUsage, "the argument is empty"},
        ParseCase{"EmptyNumber", {"nick", ""}, Answer::BadUsage, "the argument is empty"},

        ParseCase{"EveryWithoutValue",
                  {"watch", "--every"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryZero",
                  {"watch", "--every", "0", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryNegative",
                  {"watch", "--every", "-5", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryWithPlus",
                  {"watch", "--every", "+60", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryWithSpace",
                  {"watch", "--every", " 60", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryWithUnit",
                  {"watch", "--every", "60s", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryEmpty",
                  {"watch", "--every", "", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"EveryTooLarge",
                  {"watch", "--every", "99999999999999999999", "x"},
                  Answer::BadUsage,
                  "--every needs a whole number of at least 1"},
        ParseCase{"RoundsZero",
                  {"watch", "--rounds", "0", "x"},
                  Answer::BadUsage,
                  "--rounds needs a whole number of at least 1"},
        ParseCase{"RoundsBeforeTheNickNeedsItsValue",
                  {"watch", "--rounds", "x"},
                  Answer::BadUsage,
                  "--rounds needs a whole number of at least 1"},

        ParseCase{"SiteHostWithoutValue",
                  {"status", "--site-host"},
                  Answer::BadUsage,
                  "--site-host needs a host name"},
        ParseCase{"SiteHostEmpty",
                  {"--site-host", "", "status", "x"},
                  Answer::BadUsage,
                  "--site-host needs a host name"},
        ParseCase{"SiteHostElsewhere",
                  {"--site-host", "example.com", "status", "x"},
                  Answer::BadUsage,
                  kNotLoopback},
        ParseCase{"SiteHostCheckedBeforeHelp",
                  {"--site-host", "example.com", "--help"},
                  Answer::BadUsage,
                  kNotLoopback}),
    [](const auto &test) { return std::string(test.param.name); });

// One check of the watch interval: seconds against host, with error holding the exact text
// expected.
struct IntervalCase {
    long long seconds;
    const char *host;
    const char *error; // nullptr: allowed
};

TEST(WatchIntervalTest, LimitsOfThePolicyAndTheirText) {
    const char *const outer = "--every must be 60 to 3600 seconds for this site";
    const char *const local = "--every must be 1 to 3600 seconds for this site";
    const IntervalCase cases[] = {
        {60, "korvex.ru", nullptr}, {3600, "korvex.ru", nullptr},           {59, "korvex.ru", outer},
        {3601, "korvex.ru", outer}, {1, "korvex.localhost:18733", nullptr}, {0, "korvex.localhost", local},
        {3601, "localhost", local}, {59, "127.0.0.1:8080", outer},
    };
    // The loop has no per-case test name, so every expectation streams the seconds and host to
    // tell the failing row apart.
    for (const IntervalCase &c : cases) {
        const std::optional<std::string> error =
            korvex::cli::WatchIntervalError(std::chrono::seconds(c.seconds), c.host);
        // Both sides are optionals, so an unexpected nullopt and a wrong message each fail the
        // comparison.
        if (c.error)
            EXPECT_EQ(error, std::optional<std::string>(c.error)) << c.seconds << " " << c.host;
        else
            EXPECT_EQ(error, std::nullopt) << c.seconds << " " << c.host;
    }
}

// Every row of the table shows up in --help, under its heading, so the help cannot fall behind it.
TEST(CommandTableTest, HelpListsEveryCommandAndOption) {
    // The three headings are searched with their leading newline so that only a heading at the
    // start of a line counts.
    const std::string &usage = korvex::cli::UsageText();
    const std::size_t commands = usage.find("\nCommands:\n");
    const std::size_t options =
        usage.find("\nCommand options, after the command and before its arguments:\n");
    const std::size_t general = usage.find("\nOptions:\n");
    ASSERT_NE(commands, std::string::npos);
    ASSERT_NE(options, std::string::npos);
    ASSERT_NE(general, std::string::npos);
    // These ordering checks stop the test before the subtractions below, which on size_t would
    // wrap if the headings came in another order.
    ASSERT_LT(commands, options);
    ASSERT_LT(options, general);
    // commandPart runs from the Commands heading up to the command-options heading; optionPart
    // runs from there up to the general Options heading.
    const std::string commandPart = usage.substr(commands, options - commands);
    const std::string optionPart = usage.substr(options, general - options);
    for (const korvex::cli::Command &command : korvex::cli::Commands()) {
        const std::string name(command.name);
        // Each command's help is a block starting with two spaces, the name and a space, and the
        // whole block must appear in the commands part.
        EXPECT_TRUE(command.help.starts_with("  " + name + " ")) << name;
        EXPECT_NE(commandPart.find(command.help), std::string::npos) << name;
        for (const korvex::cli::CommandOption &option : command.options) {
            const std::string optionName(option.name);
            // Either a line of its own or told in its command's lines.
            if (option.help.empty()) {
                // An option with no line of its own must be mentioned in its command's help as the
                // command name, the option and a space, e.g. "watch --every ".
                EXPECT_NE(command.help.find(name + " " + optionName + " "), std::string::npos) << optionName;
            } else {
                // An option with its own line must start with two spaces and its name, name its
                // command followed by ": ", and appear in the command-options part.
                EXPECT_TRUE(option.help.starts_with("  " + optionName + " ")) << optionName;
                EXPECT_NE(option.help.find(name + ": "), std::string::npos) << optionName;
                EXPECT_NE(optionPart.find(option.help), std::string::npos) << optionName;
            }
            // An option is told apart only by its row; exactly one of the two kinds is set.
            EXPECT_NE(option.flag == nullptr, option.count == nullptr) << optionName;
        }
    }
}

// The Russian help holds the same commands and options, each row's Russian lines under their heading.
TEST(CommandTableTest, RussianHelpListsEveryCommandAndOption) {
    // true selects the Russian help; the string is held by value.
    const std::string usage = korvex::cli::UsageText(true);
    // Only two headings are looked for here; option lines are searched from the command-options
    // heading to the end of the text.
    const std::size_t commands = usage.find("\nКоманды:\n");
    const std::size_t options = usage.find("\nПараметры команд, после команды и перед её аргументами:\n");
    ASSERT_NE(commands, std::string::npos);
    ASSERT_NE(options, std::string::npos);
    // The Russian help must open with its own usage line, not the English one.
    EXPECT_TRUE(usage.starts_with("Использование: korvex-cli ")) << usage;
    for (const korvex::cli::Command &command : korvex::cli::Commands()) {
        const std::string name(command.name);
        EXPECT_TRUE(command.helpRu.starts_with("  " + name + " ")) << name;
        EXPECT_NE(usage.substr(commands, options - commands).find(command.helpRu), std::string::npos) << name;
        for (const korvex::cli::CommandOption &option : command.options) {
            // An option either has its own line in both languages or in neither.
            EXPECT_EQ(option.help.empty(), option.helpRu.empty()) << option.name;
            if (!option.helpRu.empty()) {
                EXPECT_TRUE(option.helpRu.starts_with("  " + std::string(option.name) + " ")) << option.name;
                // The search starts at the command-options heading, so an option line found only
                // among the commands does not count.
                EXPECT_NE(usage.find(option.helpRu, options), std::string::npos) << option.name;
            }
        }
    }
    // The general options keep their English names in the Russian help and must still have lines
    // of their own.
    for (const char *general : {"  --help ", "  --version "})
        EXPECT_NE(usage.find(general), std::string::npos) << general;
}

// Every bad usage the parser answers has its Russian form: none is left in English.
TEST(CommandTableTest, EveryUsageErrorHasItsRussianForm) {
    // One argument list per kind of usage error the parser gives, so every English reason is run
    // through Translated.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"whois"},
        {"--verbose"},
        {"status"},
        {"id", "a", "b"},
        {"status", ""},
        {"id", "--json", "x"},
        {"watch", "--every", "x"},
        {"--site-host"},
        {"--site-host", "example.com"},
    };
    for (const std::vector<std::string> &args : bad) {
        const ParseResult english = parse(args);
        // err starts with "korvex-cli: ", 12 characters, and the reason ends at the first newline;
        // for example "korvex-cli: no command given\nTry ..." gives "no command given".
        const std::string why = english.err.substr(12, english.err.find('\n') - 12); // after "korvex-cli: "
        // The Russian form must differ from the English and hold at least one byte of the listed
        // Cyrillic letters; find_first_of compares bytes of the UTF-8 text.
        const std::string russian = korvex::cli::Translated(why, true);
        EXPECT_NE(russian, why) << why;
        EXPECT_TRUE(russian.find_first_of("абвгдеёжзийклмнопрстуфхцчшщъыьэюя") != std::string::npos)
            << russian;
    }
}

// Translated keeps what varies in a text, nicks, paths and messages from below, as it came, and
// with false returns the text unchanged.
TEST(TextsTest, PartsOfATextAreCarriedIntoItsRussianForm) {
    struct Case {
        std::string english;
        std::string russian;
    };
    // The cases show that a known text is matched by its fixed words around the varying parts,
    // that an unknown text and the empty string pass through untouched, and that a path holding
    // words like the tail of a message is still carried whole.
    const std::vector<Case> cases = {
        {"unknown command who?is", "неизвестная команда who?is"},
        // An argument that reads like another text is still the argument.
        {"unknown command a goes with b only", "неизвестная команда a goes with b only"},
        {"--json goes with status only", "--json указывается только с командой status"},
        {"--every must be 1 to 3600 seconds for this site", "--every для этого сайта — от 1 до 3600 секунд"},
        // A path may hold the words that follow it.
        {"history file: /home/a is a link/korvex is a link; it is not used",
         "файл истории: /home/a is a link/korvex — ссылка; не используется"},
        {"history file: cannot create /x: y/korvex: Not a directory",
         "файл истории: не удаётся создать /x: y/korvex: Not a directory"},
        {"history file: cannot write /h/history.sqlite3: it is read-only",
         "файл истории: нельзя записать /h/history.sqlite3: он только для чтения"},
        // SQLite's own words are left as they are.
        {"history file: cannot record the round: disk I/O error",
         "файл истории: cannot record the round: disk I/O error"},
        // Not in the table: as it came.
        {"Socket Error # 10061\r\nConnection refused.", "Socket Error # 10061\r\nConnection refused."},
        {"", ""},
    };
    // Each case is checked in both directions: Russian asked for gives the translation, English
    // gives the input back.
    for (const Case &c : cases) {
        EXPECT_EQ(korvex::cli::Translated(c.english, true), c.russian);
        EXPECT_EQ(korvex::cli::Translated(c.english, false), c.english);
    }
}

// The words the store gives in Russian for the window are the CLI's own under a Russian locale and
// come in English otherwise, with what varies carried over.
TEST(TextsTest, TheStoresRussianWordsInEnglish) {
    // The reverse table: texts written in Russian become English when false is passed and stay as
    // they are with true, with the numbers and the path carried over.
    const std::pair<std::string, std::string> cases[] = {
        {"Файл истории занят другой программой Korvex",
         "the history file is busy: another Korvex program has it"},
        {"Нет места на диске: нужно около 12 МБ", "no room on the disk: about 12 MB needed"},
        {"Файл истории только для чтения: /h/history.sqlite3",
         "the history file is read-only: /h/history.sqlite3"},
        {"Из повреждённого файла истории перенесено: участников списка 40, записей истории 7873, отрезков "
         "наблюдения 3, настроек 7",
         "carried over from the damaged history file: 40 members of the list, 7873 history rows, 3 watched "
         "stretches, 7 settings"},
    };
    // Each pair is Russian first, English second, the opposite order from the previous test's
    // cases.
    for (const auto &[russian, english] : cases) {
        EXPECT_EQ(korvex::cli::Translated(russian, false), english);
        EXPECT_EQ(korvex::cli::Translated(russian, true), russian);
    }
}

TEST(CommandTableTest, AnOptionGoesOnlyWithTheCommandWhoseRowHasIt) {
    // Every option of every row is tried with every command, so an option added to the table is
    // checked with no new case.
    const auto &table = korvex::cli::Commands();
    for (const korvex::cli::Command &owner : table)
        for (const korvex::cli::CommandOption &option : owner.options)
            for (const korvex::cli::Command &other : table) {
                const std::string optionName(option.name);
                // "1" serves as the value of an option that counts and as the first argument after
                // an option that is a flag, so both kinds reach the command check.
                const ParseResult result = parse({std::string(other.name), optionName, "1", "x"});
                // Rows are compared by address, so the owner is the very row the option came from
                // even if two rows shared a name.
                if (&other == &owner)
                    EXPECT_EQ(result.err.find(" goes with "), std::string::npos)
                        << optionName << ": " << result.err;
                else
                    EXPECT_TRUE(result.err.starts_with("korvex-cli: " + optionName + " goes with " +
                                                       std::string(owner.name) + " only\n"))
                        << optionName << " with " << other.name << ": " << result.err;
            }
}

} // namespace
