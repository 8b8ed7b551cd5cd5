// korvex-cli run as a subprocess against the fake site.
#include "core/cp1251.h"
#include "fake_site.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct CliChild {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// korvex-cli and args as an argument vector for exec; the strings live as long as it does.
class CliArgv {
  public:
    explicit CliArgv(const std::vector<std::string> &args, std::string program = KORVEX_CLI_PATH)
        : strings_{std::move(program)} {
        strings_.insert(strings_.end(), args.begin(), args.end());
        for (std::string &s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    CliArgv(const CliArgv &) = delete; // the pointers point into this object's strings
    CliArgv &operator=(const CliArgv &) = delete;
    const char *program() const { return strings_.front().c_str(); }
    char *const *data() const { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

// The test's environment for exec, with NAME=value entries put first, so that they win; then the C
// locale, so the texts compared are the English ones whatever the locale the tests run under.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::vector<std::string> &extra) : strings_(extra) {
        strings_.emplace_back("LC_ALL=C");
        for (char **entry = environ; *entry != nullptr; ++entry)
            strings_.emplace_back(*entry);
        for (std::string &s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char *const *data() const { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

CliChild startCli(const std::vector<std::string> &args,
                  const std::vector<std::string> &extraEnvironment = {}) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    CliArgv argv(args);
    pid_t pid = 0;
    const ChildEnvironment environment(extraEnvironment);
    const int spawned = posix_spawn(&pid, argv.program(), &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error(std::string("cannot start ") + argv.program());
    }
    return {pid, outPipe[0], errPipe[0]};
}

// Reads the child's output; with stopAfterLines, returns once stdout holds that many lines
// (the pipes stay open), else reads to the end and reaps the child.
CliRun finishCli(CliChild &child, CliRun run = {}, int stopAfterLines = 0) {
    // Both pipes are drained together so neither can fill up and stall the child.
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = (child.out >= 0) + (child.err >= 0);
    while (open > 0) {
        if (stopAfterLines > 0 && std::count(run.out.begin(), run.out.end(), '\n') >= stopAfterLines)
            return run;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                (i == 0 ? child.out : child.err) = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

CliRun runCli(const std::vector<std::string> &args) {
    CliChild child = startCli(args);
    return finishCli(child);
}

// A port that was free a moment ago; nothing listens on it.
std::string closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return std::to_string(ntohs(addr.sin_port));
}

struct CliCase {
    const char *name;
    std::vector<std::string> args; // after --site-host
    int exitCode;
    std::string out;           // exact stdout
    std::string errStartsWith; // empty: stderr must be empty
};

void PrintTo(const CliCase &c, std::ostream *os) {
    *os << c.name;
}

// The history file goes to a folder of the test's own.
class CliDataHome {
  public:
    CliDataHome() {
        if (const char *old = std::getenv("XDG_DATA_HOME"))
            saved_ = old;
        ::setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    }
    ~CliDataHome() { saved_ ? ::setenv("XDG_DATA_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    std::filesystem::path historyFile() const { return folder_.path() / "korvex" / "history.sqlite3"; }

  private:
    korvex::testing::TempFolder folder_;
    std::optional<std::string> saved_;
};

class CliTest : public ::testing::TestWithParam<CliCase> {
  protected:
    CliDataHome home;
    korvex::testsite::FakeSite site;
};

TEST_P(CliTest, ExitCodeAndOutput) {
    const CliCase &c = GetParam();
    std::vector<std::string> args = {"--site-host", site.host()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = runCli(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    if (c.errStartsWith.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(run.err.starts_with(c.errStartsWith)) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliTest,
    ::testing::Values(
        CliCase{"StatusActivity", {"status", "Иван"}, 0, "Читает стену пользователя Мария\n", ""},
        CliCase{"StatusReworded", {"status", "Гость"}, 0, "Смотрит список пользователей онлайн\n", ""},
        CliCase{"StatusBlocked", {"status", "Злодей"}, 0, "аккаунт заблокирован\n", ""},
        CliCase{"StatusUnknown", {"status", "nobody"}, 0, "пользователя не существует\n", ""},
        CliCase{"NickToNumber", {"id", "tester2"}, 0, "100501\n", ""},
        CliCase{"NumberToNick", {"nick", "100777"}, 0, "Мария\n", ""},
        CliCase{"NickWithoutNumber", {"id", "иван"}, 1, "", "korvex-cli: "},
        CliCase{"NumberWithoutNick", {"nick", "5"}, 1, "", "korvex-cli: "},
        CliCase{"NoArgument", {"status"}, 64, "", "korvex-cli: "},
        CliCase{"EmptyArgument", {"status", ""}, 64, "", "korvex-cli: "},
        CliCase{"ExtraArgument", {"id", "Иван", "Мария"}, 64, "", "korvex-cli: "},
        CliCase{"StatusSeveralInTheOrderGiven",
                {"status", "Мария", "Иван", "Злодей", "nobody", "Гость", "Мария"},
                0,
                "Мария\tне в сети\nИван\tЧитает стену пользователя Мария\nЗлодей\tаккаунт заблокирован\n"
                "nobody\tпользователя не существует\nГость\tСмотрит список пользователей онлайн\n"
                "Мария\tне в сети\n",
                ""},
        CliCase{"StatusJson",
                {"status", "--json", "Гость"},
                0,
                "{\"nick\": \"Гость\", \"state\": \"online\", \"activity\": \"Смотрит список пользователей "
                "онлайн\"}\n",
                ""},
        CliCase{"StatusJsonSeveral",
                {"status", "--json", "Злодей", "nobody", "Мария", "tester"},
                0,
                "{\"nick\": \"Злодей\", \"state\": \"blocked\", \"activity\": null}\n"
                "{\"nick\": \"nobody\", \"state\": \"unknown\", \"activity\": null}\n"
                "{\"nick\": \"Мария\", \"state\": \"offline\", \"activity\": null}\n"
                "{\"nick\": \"tester\", \"state\": \"online\", \"activity\": \"Пишет новую заметку\"}\n",
                ""},
        // Options end at the first argument: what follows is a nick, however it starts.
        CliCase{"OptionAfterTheNicksIsANick",
                {"status", "Иван", "--json", "--site-host", "example.com"},
                0,
                "Иван\tЧитает стену пользователя Мария\n--json\tпользователя не существует\n"
                "--site-host\tпользователя не существует\nexample.com\tпользователя не существует\n",
                ""},
        CliCase{"DoubleDashEndsTheOptions",
                {"status", "--", "--odd-nick"},
                0,
                "пользователя не существует\n",
                ""},
        CliCase{"DoubleDashAfterTheOptions",
                {"status", "--json", "--", "--json"},
                0,
                "{\"nick\": \"--json\", \"state\": \"unknown\", \"activity\": null}\n",
                ""},
        CliCase{"JsonBeforeTheCommand", {"--json", "status", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"JsonWithAnotherCommand", {"id", "--json", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"EveryWithStatus", {"status", "--every", "60", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"WatchWithoutNick", {"watch", "--rounds", "1"}, 64, "", "korvex-cli: "},
        CliCase{"WatchEveryZero", {"watch", "--every", "0", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"WatchEveryOverAnHour", {"watch", "--every", "3601", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"WatchRoundsNotANumber", {"watch", "--rounds", "2x", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"WatchEveryWithoutValue", {"watch", "--every"}, 64, "", "korvex-cli: "},
        CliCase{"HistoryOfTwo", {"history", "Иван", "Мария"}, 64, "", "korvex-cli: "},
        CliCase{"UnknownCommand", {"whois", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"UnknownOption", {"--verbose", "status", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"Version", {"--version"}, 0, "korvex-cli " KORVEX_EXPECTED_VERSION "\n", ""},
        CliCase{"VersionAfterTheCommand",
                {"watch", "--version", "Иван"},
                0,
                "korvex-cli " KORVEX_EXPECTED_VERSION "\n",
                ""},
        CliCase{"SiteHostWithoutValue", {"status", "--site-host"}, 64, "", "korvex-cli: "}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(CliRequestTest, SeveralNicksCostAWallEachAndOneListForAll) {
    korvex::testsite::FakeSite site;
    const CliRun run = runCli({"--site-host", site.host(), "status", "Иван", "nobody", "Злодей"});
    EXPECT_EQ(run.exitCode, 0);
    const std::vector<std::string> expected = {"/wall_%C8%E2%E0%ED", "/wall_nobody",
                                               "/wall_%C7%EB%EE%E4%E5%E9", "/index.php?cf=html-usersonline"};
    EXPECT_EQ(site.requests(), expected);

    // One nick stays the status check: its wall twice, then the list.
    const CliRun one = runCli({"--site-host", site.host(), "status", "--json", "Мария"});
    EXPECT_EQ(one.exitCode, 0);
    const std::vector<std::string> all = site.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
              (std::vector<std::string>{"/wall_%CC%E0%F0%E8%FF", "/wall_%CC%E0%F0%E8%FF",
                                        "/index.php?cf=html-usersonline"}));
}

class CliWatchTest : public ::testing::Test {
  protected:
    std::vector<std::string> withSite(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--site-host", site.host()});
        return args;
    }

    CliDataHome home;
    korvex::testsite::FakeSite site;
};

const std::regex
    kWatchLine(R"(\{"time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "nick": "[^"]+", "state": "[a-z]+", )"
               R"("activity": (null|"[^"]*")\})");

// Lines without their time, which the test cannot know.
std::vector<std::string> untimed(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, kWatchLine)) << line;
        lines.push_back(line.size() > 33 ? "{" + line.substr(33) : line);
    }
    return lines;
}

TEST_F(CliWatchTest, PrintsEveryStateFirstThenOnlyChangesAndKeepsThem) {
    CliChild child = startCli(withSite({"watch", "--every", "2", "--rounds", "2", "Иван", "Мария"}));
    CliRun run = finishCli(child, {}, 2); // the first round
    site.setOnline("Мария", "Пишет на стену");
    run = finishCli(child, run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> expected = {
        R"({"nick": "Иван", "state": "online", "activity": "Читает стену пользователя Мария"})",
        R"({"nick": "Мария", "state": "offline", "activity": null})",
        R"({"nick": "Мария", "state": "online", "activity": "Пишет на стену"})"};
    EXPECT_EQ(untimed(run.out), expected);
    // Two walls and a list, then one list a round.
    EXPECT_EQ(site.requests().size(), 4u);

    const CliRun history = runCli(withSite({"history", "Мария"}));
    EXPECT_EQ(history.exitCode, 0);
    EXPECT_EQ(untimed(history.out), std::vector<std::string>(expected.begin() + 1, expected.end()));
    // A later watch prints the states again but keeps no repeat.
    EXPECT_EQ(runCli(withSite({"watch", "--every", "1", "--rounds", "1", "Мария"})).exitCode, 0);
    EXPECT_EQ(untimed(runCli(withSite({"history", "Мария"})).out).size(), 2u);
    EXPECT_EQ(runCli(withSite({"history", "Пётр"})).exitCode, 1);
}

TEST_F(CliWatchTest, StopSignalEndsTheWatchWithExitZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        CliChild child = startCli(withSite({"watch", "--every", "3600", "Иван"}));
        CliRun run = finishCli(child, {}, 1);
        ::kill(child.pid, signal);
        run = finishCli(child, run);
        EXPECT_EQ(run.exitCode, 0) << signal;
        EXPECT_EQ(untimed(run.out).size(), 1u);
    }
}

TEST_F(CliWatchTest, FailedRoundsGoToStderrAndTheLastDecidesTheExit) {
    const CliRun run = runCli({"--site-host", "korvex.localhost:" + closedPort(), "watch", "--every", "1",
                               "--rounds", "2", "Иван"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvex-cli: round failed: Socket Error # 10061\nConnection refused.\n"
                       "korvex-cli: round failed: Socket Error # 10061\nConnection refused.\n");
}

TEST_F(CliWatchTest, SecondsOnlyForALocalSite) {
    // Every site host korvex-cli takes is under localhost; an address, which would keep the one-minute
    // floor, is refused before anything is asked.
    const CliRun run = runCli({"--site-host", "127.0.0.1:" + std::to_string(site.port()), "watch", "--every",
                               "59", "--rounds", "1", "Иван"});
    EXPECT_EQ(run.exitCode, 64);
    EXPECT_TRUE(run.err.starts_with("korvex-cli: --site-host takes only localhost")) << run.err;
    EXPECT_TRUE(site.requests().empty());
    const CliRun local = runCli({"--site-host", "korvex.localhost:" + std::to_string(site.port()), "watch",
                                 "--every", "3601", "--rounds", "1", "Иван"});
    EXPECT_EQ(local.exitCode, 64);
    EXPECT_TRUE(local.err.starts_with("korvex-cli: --every must be 1 to 3600 seconds")) << local.err;
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(CliWatchTest, UnreadableHistoryFileIsPutAsideAndToldOnce) {
    std::filesystem::create_directories(home.historyFile().parent_path());
    std::ofstream(home.historyFile()) << "not a database\n";
    const CliRun first = runCli(withSite({"history", "Иван"}));
    EXPECT_EQ(first.exitCode, 1);
    const std::string told = "korvex-cli: the history file could not be read; it was renamed to " +
                             home.historyFile().string() + ".unreadable-";
    EXPECT_TRUE(first.err.starts_with(told)) << first.err;
    const CliRun second = runCli(withSite({"history", "Иван"}));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err.find("renamed"), std::string::npos) << second.err;
}

TEST_F(CliWatchTest, HistoryFileThatCannotBeMadeIsExitThree) {
    const std::filesystem::path plain = home.historyFile().parent_path().parent_path() / "plain";
    std::ofstream(plain) << "a file where the folder should be\n";
    ::setenv("XDG_DATA_HOME", (plain / "data").c_str(), 1);
    for (const char *command : {"history", "watch"}) {
        const CliRun run = runCli(withSite({command, "Иван"}));
        EXPECT_EQ(run.exitCode, 3) << command;
        EXPECT_TRUE(run.err.starts_with("korvex-cli: history file: cannot create ")) << run.err;
    }
    EXPECT_TRUE(site.requests().empty());
}

std::size_t countOf(const std::vector<std::string> &targets, const std::string &part) {
    return std::count_if(targets.begin(), targets.end(),
                         [&part](const std::string &t) { return t.find(part) != std::string::npos; });
}

// Two watches on one file: one round an interval between them, and each prints the change, whoever
// recorded it.
TEST_F(CliWatchTest, TwoWatchesOnOneFileShareTheRoundsAndBothPrintTheChange) {
    CliChild first = startCli(withSite({"watch", "--every", "2", "--rounds", "3", "Мария"}));
    CliRun firstRun = finishCli(first, {}, 1);
    CliChild second = startCli(withSite({"watch", "--every", "2", "--rounds", "3", "Мария"}));
    CliRun secondRun = finishCli(second, {}, 1);
    site.setOnline("Мария", "Пишет на стену");
    firstRun = finishCli(first, firstRun);
    secondRun = finishCli(second, secondRun);
    const std::vector<std::string> expected = {
        R"({"nick": "Мария", "state": "offline", "activity": null})",
        R"({"nick": "Мария", "state": "online", "activity": "Пишет на стену"})"};
    for (const CliRun *run : {&firstRun, &secondRun}) {
        EXPECT_EQ(run->exitCode, 0);
        EXPECT_EQ(run->err, "");
        EXPECT_EQ(untimed(run->out), expected);
    }
    // Six rounds asked for over about four seconds, two seconds apart: three or four lists, not six.
    const std::size_t lists = countOf(site.requests(), "cf=html-usersonline");
    EXPECT_GE(lists, 2u);
    EXPECT_LE(lists, 4u);
    EXPECT_EQ(countOf(site.requests(), "/wall_"), 1u);
    // The change is kept once.
    EXPECT_EQ(untimed(runCli(withSite({"history", "Мария"})).out), expected);
}

// A watch started right after a round takes the states that round kept and asks the site nothing.
TEST_F(CliWatchTest, StartRightAfterARoundAsksNothing) {
    ASSERT_EQ(runCli(withSite({"watch", "--every", "30", "--rounds", "1", "Иван"})).exitCode, 0);
    const std::size_t asked = site.requests().size();
    const CliRun again = runCli(withSite({"watch", "--every", "30", "--rounds", "1", "Иван"}));
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(untimed(again.out),
              std::vector<std::string>{
                  R"({"nick": "Иван", "state": "online", "activity": "Читает стену пользователя Мария"})"});
    EXPECT_EQ(site.requests().size(), asked);
}

// On a fresh file, a watch of one nick, and a moment later one of another: the first's round still
// stands, but the first has ended and no one will store the next round within the interval, so the
// second asks the list itself and prints its nick's state.
TEST_F(CliWatchTest, ANewNickAfterAnEndedWatchIsPrintedAtOnce) {
    ASSERT_EQ(runCli(withSite({"watch", "--every", "30", "--rounds", "1", "Иван"})).exitCode, 0);
    const auto started = std::chrono::steady_clock::now();
    const CliRun run = runCli(withSite({"watch", "--every", "30", "--rounds", "1", "Мария"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(untimed(run.out),
              std::vector<std::string>{R"({"nick": "Мария", "state": "offline", "activity": null})"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25))
        << "it waited an interval";
}

// A watch of nicks with no stored state while another watcher holds the round: the wall decides a
// blocked member at once, the other watcher's next round the rest; one round asked for ends with both.
TEST_F(CliWatchTest, NewNicksWhileAnotherWatcherHoldsTheRoundArePrintedFirst) {
    // The holder's next round comes within the new watch's interval, whose claim fails meanwhile.
    CliChild holder = startCli(withSite({"watch", "--every", "3", "--rounds", "2", "Мария"}));
    CliRun holderRun = finishCli(holder, {}, 1);
    const CliRun run = runCli(withSite({"watch", "--every", "20", "--rounds", "1", "Злодей", "Иван"}));
    holderRun = finishCli(holder, holderRun);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(untimed(run.out),
              (std::vector<std::string>{
                  R"({"nick": "Злодей", "state": "blocked", "activity": null})",
                  R"({"nick": "Иван", "state": "online", "activity": "Читает стену пользователя Мария"})"}));
    EXPECT_EQ(holderRun.exitCode, 0) << holderRun.err;
    // The on-line list only in the holder's two rounds: the new watch asked the walls alone.
    EXPECT_EQ(countOf(site.requests(), "cf=html-usersonline"), 2u);
}

// A watch backing off after a failed round ends its wait once another watcher of the file stored a
// round: that watcher's states are printed long before the back-off (here ten minutes) is over.
TEST_F(CliWatchTest, BackOffEndsWhenAnotherWatcherStoresARound) {
    CliChild failing = startCli({"--site-host", "korvex.localhost:" + closedPort(), "watch", "--every", "300",
                                 "--rounds", "2", "Иван"});
    const auto started = std::chrono::steady_clock::now();
    // Its first round has failed once stderr says so.
    std::string err;
    while (err.find("round failed") == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
        pollfd fd{failing.err, POLLIN, 0};
        if (::poll(&fd, 1, 1000) > 0) {
            char buf[512];
            const ssize_t n = ::read(failing.err, buf, sizeof buf);
            if (n <= 0)
                break;
            err.append(buf, static_cast<std::size_t>(n));
        }
    }
    ASSERT_NE(err.find("round failed"), std::string::npos) << err;
    // Another watcher on the working site; a claim refused for being too close is tried again.
    bool stored = false;
    for (int attempt = 0; attempt < 10 && !stored; ++attempt) {
        runCli(withSite({"watch", "--every", "1", "--rounds", "1", "Иван"}));
        stored = runCli(withSite({"history", "Иван"})).exitCode == 0;
    }
    ASSERT_TRUE(stored);
    const CliRun run = finishCli(failing);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(untimed(run.out),
              std::vector<std::string>{
                  R"({"nick": "Иван", "state": "online", "activity": "Читает стену пользователя Мария"})"});
}

// A stop during a round on a site that does not answer drops the round at once: nothing printed or kept.
TEST_F(CliWatchTest, StopSignalDuringAHangingRoundDropsIt) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const CliDataHome fresh; // a file of its own: the dropped round's claim holds for its interval
        std::mutex mutex;
        std::condition_variable asked;
        bool any = false;
        site.setRequestObserver([&](const std::string &) {
            const std::lock_guard lock(mutex);
            any = true;
            asked.notify_all();
        });
        site.setDelay(std::chrono::seconds(30));
        CliChild child = startCli(withSite({"watch", "--every", "3600", "Иван"}));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(asked.wait_for(lock, std::chrono::seconds(20), [&] { return any; }));
        }
        const auto sent = std::chrono::steady_clock::now();
        ::kill(child.pid, signal);
        const CliRun run = finishCli(child);
        const auto took = std::chrono::steady_clock::now() - sent;
        site.setRequestObserver(nullptr);
        site.setDelay(std::chrono::milliseconds(0));
        EXPECT_EQ(run.exitCode, 0) << signal;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        // Far sooner than the site's answer would have come.
        EXPECT_LT(took, std::chrono::seconds(10)) << signal;
        EXPECT_EQ(runCli(withSite({"history", "Иван"})).exitCode, 1);
    }
}

TEST_F(CliWatchTest, HistoryPeriodsShowOnlineAndNotObservedTime) {
    CliChild child = startCli(withSite({"watch", "--every", "1", "--rounds", "3", "Мария"}));
    CliRun run = finishCli(child, {}, 1);
    site.setOnline("Мария", "Пишет на стену");
    run = finishCli(child, run);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const CliRun periods = runCli(withSite({"history", "--periods", "Мария"}));
    EXPECT_EQ(periods.exitCode, 0) << periods.err;
    const std::regex line(
        R"(\{"from": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "to": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", )"
        R"x("state": "(online|unobserved)"\})x");
    std::istringstream in(periods.out);
    std::vector<std::string> states;
    for (std::string text; std::getline(in, text);) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        std::smatch found;
        if (std::regex_search(text, found, std::regex(R"x("state": "([a-z]+)")x")))
            states.push_back(found[1]);
    }
    // On-line from the round that saw it; the watch just ended, so its last stretch goes on until now.
    EXPECT_EQ(states, std::vector<std::string>{"online"});
    EXPECT_EQ(runCli(withSite({"history", "--periods", "Пётр"})).exitCode, 1);
    EXPECT_EQ(runCli(withSite({"watch", "--periods", "Мария"})).exitCode, 64);
}

TEST_F(CliWatchTest, HistoryUsualPrintsEveryWeekdayHour) {
    CliChild child = startCli(withSite({"watch", "--every", "1", "--rounds", "2", "Мария"}));
    CliRun run = finishCli(child, {}, 1);
    site.setOnline("Мария", "Пишет на стену");
    run = finishCli(child, run);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const CliRun usual = runCli(withSite({"history", "--usual", "Мария"}));
    EXPECT_EQ(usual.exitCode, 0) << usual.err;
    const std::regex line(
        R"(\{"weekday": ([1-7]), "hour": (\d+), "online_share": ([0-9.e-]+), "observed_seconds": (\d+)\})");
    std::istringstream in(usual.out);
    std::vector<std::pair<int, int>> cells;
    long long observed = 0;
    for (std::string text; std::getline(in, text);) {
        std::smatch found;
        ASSERT_TRUE(std::regex_match(text, found, line)) << text;
        cells.emplace_back(std::stoi(found[1]), std::stoi(found[2]));
        const double share = std::stod(found[3]);
        EXPECT_TRUE(share >= 0 && share <= 1) << text;
        observed += std::stoll(found[4]);
    }
    ASSERT_EQ(cells.size(), 7u * 24u);
    for (std::size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(cells[i], std::make_pair(static_cast<int>(i / 24) + 1, static_cast<int>(i % 24)));
    // A few seconds of watching, far from an hour: the words say so.
    EXPECT_GT(observed, 0);
    EXPECT_EQ(usual.err, "Мало наблюдений, чтобы сказать, когда обычно в сети\n");
    EXPECT_EQ(runCli(withSite({"history", "--usual", "Пётр"})).exitCode, 1);
    EXPECT_EQ(runCli(withSite({"history", "--usual", "--periods", "Мария"})).exitCode, 64);
}

// A file that can be read but not written ends the watch at once with its text, before any request.
TEST_F(CliWatchTest, HistoryFileThatCannotBeWrittenIsExitThree) {
    ASSERT_EQ(runCli(withSite({"history", "Иван"})).exitCode, 1); // makes the file
    const std::filesystem::path file = home.historyFile();
    int outPipe[2], errPipe[2];
    ASSERT_EQ(::pipe(outPipe), 0);
    ASSERT_EQ(::pipe(errPipe), 0);
    // Made before the fork: the child only execs.
    const korvex::testing::ProgramCopy cli(KORVEX_CLI_PATH);
    const CliArgv argv(withSite({"watch", "--every", "1", "Иван"}), cli.path().string());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::chmod(file.c_str(), 0444);
        if (::geteuid() == 0) { // root writes anything: run as another user would
            // Only the test's own folders: the system's temporary folder keeps its rights.
            ::chmod(file.parent_path().c_str(), 0755);
            ::chmod(file.parent_path().parent_path().c_str(), 0755);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::chdir("/") != 0)
                ::_exit(99);
        }
        ::execve(argv.program(), argv.data(), environ);
        ::_exit(98);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    CliChild child{pid, outPipe[0], errPipe[0]};
    const CliRun run = finishCli(child);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("korvex-cli: history file: ")) << run.err;
    EXPECT_TRUE(site.requests().empty());
}

// A program with its input from the test and its output read back, line by line.
class Shell {
  public:
    explicit Shell(const std::vector<std::string> &argv) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> strings = argv;
        std::vector<char *> pointers;
        for (std::string &text : strings)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + argv.front());
    }
    ~Shell() {
        if (in_ >= 0)
            ::close(in_);
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;

    void Send(const std::string &text) {
        [[maybe_unused]] const ssize_t n = ::write(in_, text.data(), text.size());
    }
    // The next line of output; empty at its end.
    std::string Line() {
        std::string line;
        char ch = 0;
        while (::read(out_, &ch, 1) == 1 && ch != '\n')
            line += ch;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// The history file's write lock held by the sqlite3 shell, as another watcher's long write would.
class BusyFile {
  public:
    explicit BusyFile(const std::filesystem::path &file) : shell_({"sqlite3", file.string()}) {
        shell_.Send(".timeout 20000\nBEGIN IMMEDIATE;\nSELECT 'held';\n");
        if (shell_.Line() != "held")
            throw std::runtime_error("the file's lock was not taken");
    }
    ~BusyFile() { shell_.Send("COMMIT;\n.quit\n"); }

  private:
    Shell shell_;
};

std::string sqlite(const std::filesystem::path &file, const std::string &sql) {
    Shell shell({"sqlite3", "-readonly", file.string()});
    shell.Send(sql + "\n.quit\n");
    return shell.Line();
}

// A line of /proc/PID/status or the like, or empty once the process is gone.
std::string procText(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits (bounded, generously) until done() holds; false when it never did.
template <typename Done> bool waitUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

// True once the process's main thread blocks signal, which the watch then reads from a signalfd.
bool holdsSignal(pid_t pid, int signal) {
    const std::string status = procText(pid, "status");
    const std::size_t at = status.find("SigBlk:");
    return at != std::string::npos &&
           ((std::stoull(status.substr(at + 7), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// The process's CPU time so far (user and system) in clock ticks, and its state letter.
std::pair<long long, char> cpuTicks(pid_t pid) {
    std::istringstream in(procText(pid, "stat"));
    std::string skip;
    in >> skip >> skip; // pid, (name); the names here have no spaces
    char state = '?';
    in >> state;
    for (int field = 4; field < 14; ++field)
        in >> skip;
    long long user = 0;
    long long system = 0;
    in >> user >> system;
    return {user + system, state};
}

// Stopped while its start waits on a busy file: exit 0, and nothing asked or kept.
TEST_F(CliWatchTest, StopSignalDuringTheStartIsExitZeroAndKeepsNothing) {
    for (const int signal : {SIGINT, SIGTERM}) {
        const CliDataHome fresh;
        ASSERT_EQ(runCli(withSite({"history", "Иван"})).exitCode, 1); // makes the file
        {
            const BusyFile busy(fresh.historyFile());
            CliChild child = startCli(withSite({"watch", "--every", "3600", "Иван", "Мария"}));
            EXPECT_TRUE(waitUntil([&] { return holdsSignal(child.pid, signal); }))
                << "the stop signal is not held at the start";
            ::kill(child.pid, signal);
            const CliRun run = finishCli(child); // while the file is still busy
            EXPECT_EQ(run.exitCode, 0) << signal;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
        }
        EXPECT_EQ(sqlite(fresh.historyFile(), "SELECT COUNT(*) FROM watch_list;"), "0");
        EXPECT_TRUE(site.requests().empty());
    }
}

// Stopped while a round waits on a busy file: it ends while the file is still busy, without keeping a
// core busy meanwhile.
TEST_F(CliWatchTest, StopSignalWhileTheFileIsBusyEndsAtOnceAndIdly) {
    CliChild child = startCli(withSite({"watch", "--every", "1", "Иван"}));
    CliRun run = finishCli(child, {}, 1);
    const BusyFile busy(home.historyFile());
    // The next round's claim waits for the lock (SQLite sleeps between its tries).
    ASSERT_TRUE(
        waitUntil([&] { return procText(child.pid, "wchan").find("nanosleep") != std::string::npos; }));
    const long long before = cpuTicks(child.pid).first;
    ::kill(child.pid, SIGINT);
    ASSERT_TRUE(waitUntil([&] { return cpuTicks(child.pid).second == 'Z'; }))
        << "still running on a busy file";
    const long long spent = cpuTicks(child.pid).first - before;
    run = finishCli(child, run);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    // A watch that polls a pipe it never reads keeps a core busy until it ends.
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 10) << spent << " ticks after the signal";
    // It closed the file on its way out: no marker tells the next open of an end without closing.
    for (const auto &entry : std::filesystem::directory_iterator(home.historyFile().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("history.sqlite3.open-")) << entry.path();
}

// A file found corrupt during a watch (the watch list's page zeroed, which the open does not read) is
// put aside as found, what it still gives carried over, and the watch goes on in the fresh file.
TEST_F(CliWatchTest, AFileFoundCorruptDuringTheWatchIsSetAsideAndTheWatchGoesOn) {
    ASSERT_EQ(runCli(withSite({"watch", "--every", "1", "--rounds", "1", "Иван", "Мария"})).exitCode, 0);
    const std::filesystem::path file = home.historyFile();
    const std::size_t page = std::stoul(sqlite(file, "SELECT pageno FROM dbstat WHERE name = 'watch_list';"));
    const std::size_t pageSize = std::stoul(sqlite(file, "PRAGMA page_size;"));
    {
        std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
        bytes.seekp(static_cast<std::streamoff>((page - 1) * pageSize));
        bytes << std::string(pageSize, '\0');
    }
    const CliRun run = runCli(withSite({"watch", "--every", "1", "--rounds", "1", "Иван"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(untimed(run.out),
              std::vector<std::string>{
                  R"({"nick": "Иван", "state": "online", "activity": "Читает стену пользователя Мария"})"});
    EXPECT_TRUE(run.err.starts_with("korvex-cli: the history file could not be read; it was renamed to " +
                                    file.string() + ".unreadable-"))
        << run.err;
    // The list's page is lost; the two members' first changes are not.
    EXPECT_NE(
        run.err.find("carried over from the damaged history file: 0 members of the list, 2 history rows"),
        std::string::npos)
        << run.err;
    EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM history;"), "2");
    EXPECT_EQ(sqlite(file, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(runCli(withSite({"history", "Мария"})).exitCode, 0);
}

// Under a clock set back half a minute (a short step back), what is seen is kept: each change a row of
// its own, later than the one before, and the on-line time between them counted. The steady clock is
// the real one.
TEST_F(CliWatchTest, ClockSetBackKeepsEveryChangeAtATimeOfItsOwn) {
    if (std::string(KORVEX_LIBFAKETIME).empty())
        GTEST_SKIP() << "libfaketime is not installed, or this is a sanitizer build";
    ASSERT_EQ(runCli(withSite({"watch", "--every", "1", "--rounds", "1", "Мария"})).exitCode, 0);
    CliChild child = startCli(withSite({"watch", "--every", "1", "Мария"}),
                              {"LD_PRELOAD=" KORVEX_LIBFAKETIME, "FAKETIME=-30s", "DONT_FAKE_MONOTONIC=1"});
    CliRun run = finishCli(child, {}, 1); // the state as kept
    constexpr int kChanges = 11;
    for (int i = 1; i <= kChanges; ++i) {
        site.setOnline("Мария", i % 2 == 1 ? std::optional<std::string>("Пишет на стену") : std::nullopt);
        run = finishCli(child, run, 1 + i);
    }
    ::kill(child.pid, SIGTERM);
    run = finishCli(child, run);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const CliRun history = runCli(withSite({"history", "Мария"}));
    std::vector<std::string> times;
    std::istringstream lines(history.out);
    for (std::string line; std::getline(lines, line);)
        times.push_back(line.substr(0, 32));
    ASSERT_EQ(times.size(), std::size_t(1 + kChanges)) << history.out;
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_LT(times[i - 1], times[i])
            << "row " << i; // the same form throughout: text order is time order

    // The rounds went a second apart at least, so the last may lie a little ahead of the real clock:
    // asked once it has passed, the last on-line time runs up to now.
    std::tm last{};
    ASSERT_NE(::strptime(times.back().substr(10, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &last), nullptr);
    const std::time_t lastRow = ::timegm(&last);
    ASSERT_TRUE(waitUntil([&] { return std::time(nullptr) > lastRow; }));
    const CliRun periods = runCli(withSite({"history", "--periods", "Мария"}));
    std::istringstream in(periods.out);
    int online = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"online\"") == std::string::npos)
            continue;
        ++online;
        EXPECT_LT(line.substr(10, 20), line.substr(40, 20)) << line; // from before to
    }
    EXPECT_EQ(online, (kChanges + 1) / 2) << periods.out;
}

// No site keeps status, id or nick from ending, with the real bounds on the binary, the three at once:
// pages that each come whole but slowly (40 s, a status check's three pages two minutes), a page that
// drips a byte every 20 s for ever, a site that never answers.
TEST(CliDeadlineTest, StatusIdAndNickEndInTimeWhateverTheSiteDrips) {
    using namespace std::chrono_literals;
    using korvex::testing::Peer;
    using korvex::testing::ScriptedServer;
    const std::string page = "<h1>wall of ivan</h1>";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // Every wait below ends at once when the client goes.
    ScriptedServer slowPages([&](Peer &peer, int) {
        while (peer.ReadRequest(120s)) {
            const std::string reply = head + std::to_string(page.size()) + "\r\n\r\n" + page;
            if (!peer.Send(reply.substr(0, reply.size() - 2)))
                return;
            for (std::size_t at = reply.size() - 2; at < reply.size(); ++at)
                if (peer.WaitForClientClose(20s) || !peer.Send(reply.substr(at, 1)))
                    return;
        }
    });
    ScriptedServer dripping([&](Peer &peer, int) {
        if (!peer.ReadRequest(120s) || !peer.Send(head + "100000\r\n\r\n<h1>"))
            return;
        while (!peer.WaitForClientClose(20s) && peer.Send("x")) {
        }
    });
    ScriptedServer silent([](Peer &peer, int) {
        if (peer.ReadRequest(120s))
            peer.WaitForClientClose(300s);
    });
    const auto host = [](const ScriptedServer &server) {
        return "korvex.localhost:" + std::to_string(server.port());
    };
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, CliChild>> children;
    children.emplace_back("status", startCli({"--site-host", host(slowPages), "status", "ivan"}));
    children.emplace_back("id", startCli({"--site-host", host(dripping), "id", "ivan"}));
    children.emplace_back("nick", startCli({"--site-host", host(silent), "nick", "100500"}));
    for (auto &[name, child] : children) {
        const CliRun run = finishCli(child);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100s) << name;
        EXPECT_EQ(run.exitCode, 2) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "korvex-cli: Read Timeout\n") << name;
    }
    // The status check got to its third page: the bound is on the command, not on each page.
    EXPECT_EQ(slowPages.Requests().size(), 3u);
}

// Framings two readers take two ways fail the lookup with the reader's text, where a guess would give a
// wrong answer ("no account number found"); a chunk size of 16 hex digits is read.
TEST(CliRunTest, AmbiguousFramingsFailTheLookup) {
    const std::string page = korvex::Utf8ToCp1251("<h1>Стена пользователя: 100500 Иван</h1>");
    char size[32];
    std::snprintf(size, sizeof size, "%016zx", page.size());
    struct Case {
        const char *name;
        std::string reply;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::vector<Case> cases = {
        {"FoldBeforeTheFirstHeader",
         "HTTP/1.1 200 OK\r\n Content-Length: 3\r\nConnection: close\r\n\r\n" + page, 2, "",
         "korvex-cli: Invalid response.\n"},
        {"SpaceBeforeTheColon", ok + "Content-Length : 3\r\n\r\n" + page, 2, "",
         "korvex-cli: Invalid response.\n"},
        {"TwoCodingFields",
         ok + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + page +
             "\r\n0\r\n\r\n",
         2, "", "korvex-cli: Invalid response.\n"},
        {"ChunkDataLongerThanItsSize",
         ok + "Transfer-Encoding: chunked\r\n\r\n3\r\n" + page + "\r\n0\r\n\r\n", 2, "",
         "korvex-cli: Invalid chunk size.\n"},
        {"SixteenDigitChunkSize",
         ok + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + page + "\r\n0\r\n\r\n", 0, "100500\n",
         ""},
    };
    for (const Case &c : cases) {
        korvex::testing::ScriptedServer server([&c](korvex::testing::Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send(c.reply);
        });
        const CliRun run =
            runCli({"--site-host", "korvex.localhost:" + std::to_string(server.port()), "id", "Иван"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

TEST(CliRunTest, FailedFetchPrintsTheErrorWithPlainLineBreaks) {
    const CliRun run = runCli({"--site-host", "korvex.localhost:" + closedPort(), "status", "Иван"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvex-cli: Socket Error # 10061\nConnection refused.\n");
}

TEST(CliRunTest, UsageGoesToStderrOnBadUsageAndToStdoutOnHelp) {
    const CliRun bad = runCli({});
    EXPECT_EQ(bad.exitCode, 64);
    EXPECT_EQ(bad.out, "");
    // The fault and where the help is, not the help itself.
    EXPECT_EQ(bad.err, "korvex-cli: no command given\nTry 'korvex-cli --help'.\n");

    const CliRun help = runCli({"status", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("Usage: korvex-cli"), std::string::npos);
    for (const char *mentioned :
         {"--version", "status NICK NICK...", "--json", "watch NICK...", "--every SECONDS", "--rounds N",
          "history NICK", "history.sqlite3", "3 the history file"})
        EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
    // A testing aid, not for users.
    EXPECT_EQ(help.out.find("--site-host"), std::string::npos);
}

// The help and the program's own errors follow the locale: Russian where LC_ALL, else LC_MESSAGES, else
// LANG names Russian; the site's failure texts stay as the site and the client give them.
TEST(CliRunTest, HelpAndErrorsAreRussianUnderARussianLocale) {
    const auto run = [](const std::vector<std::string> &args, const std::vector<std::string> &locale) {
        CliChild child = startCli(args, locale);
        return finishCli(child);
    };
    const std::vector<std::string> russian = {"LC_ALL=", "LC_MESSAGES=", "LANG=ru_RU.UTF-8"};
    const CliRun help = run({"--help"}, russian);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Использование: korvex-cli КОМАНДА")) << help.out;
    for (const char *told : {"\nКоманды:\n", "  status НИК ", "  watch НИК...", "  --every СЕКУНДЫ ",
                             "  --version ", "Код выхода: "})
        EXPECT_NE(help.out.find(told), std::string::npos) << told;
    // Hardly a word of English left: the commands, options and JSON names only.
    for (const char *english : {"Usage", "Commands", "the member", "Exit status", "History file"})
        EXPECT_EQ(help.out.find(english), std::string::npos) << english;

    for (const std::vector<std::string> &english :
         std::vector<std::vector<std::string>>{{"LC_ALL=C", "LANG=ru_RU.UTF-8"},
                                               {"LC_ALL=", "LC_MESSAGES=en_US.UTF-8", "LANG=ru_RU.UTF-8"},
                                               {"LC_ALL=", "LC_MESSAGES=", "LANG=C"}}) {
        const CliRun plain = run({"--help"}, english);
        EXPECT_TRUE(plain.out.starts_with("Usage: korvex-cli COMMAND")) << english[1] << ": " << plain.out;
    }
    EXPECT_TRUE(
        run({"--help"}, {"LC_ALL=", "LC_MESSAGES=ru_RU.UTF-8", "LANG=C"}).out.starts_with("Использование"));

    const CliRun usage = run({"whois", "Иван"}, russian);
    EXPECT_EQ(usage.exitCode, 64);
    EXPECT_EQ(usage.err, "korvex-cli: неизвестная команда whois\nПодробнее: «korvex-cli --help».\n");

    // The history file's errors come from the store in English and are told in Russian.
    const korvex::testing::TempFolder folder;
    std::ofstream(folder.path() / "plain") << "a file where the folder should be\n";
    std::vector<std::string> inPlain = russian;
    inPlain.push_back("XDG_DATA_HOME=" + (folder.path() / "plain" / "data").string());
    const CliRun store = run({"history", "Иван"}, inPlain);
    EXPECT_EQ(store.exitCode, 3);
    EXPECT_TRUE(store.err.starts_with("korvex-cli: файл истории: не удаётся создать " +
                                      (folder.path() / "plain" / "data" / "korvex").string() + ": "))
        << store.err;
    std::filesystem::create_directories(folder.path() / "elsewhere");
    std::filesystem::create_directories(folder.path() / "linked");
    std::filesystem::create_directory_symlink(folder.path() / "elsewhere",
                                              folder.path() / "linked" / "korvex");
    std::vector<std::string> linked = russian;
    linked.push_back("XDG_DATA_HOME=" + (folder.path() / "linked").string());
    const CliRun link = run({"history", "Иван"}, linked);
    EXPECT_EQ(link.exitCode, 3);
    EXPECT_EQ(link.err, "korvex-cli: файл истории: " + (folder.path() / "linked" / "korvex").string() +
                            " — ссылка; не используется\n");

    const CliRun site = run({"--site-host", "korvex.localhost:" + closedPort(), "id", "Иван"}, russian);
    EXPECT_EQ(site.exitCode, 2);
    EXPECT_EQ(site.err, "korvex-cli: Socket Error # 10061\nConnection refused.\n");
}

// The site host may be changed only to this machine, so a test option cannot send the program's
// questions, and the nicks in them, to another host.
TEST(CliRunTest, SiteHostTakesOnlyALoopbackHost) {
    korvex::testsite::FakeSite site;
    const std::string port = std::to_string(site.port());
    for (const std::string &host :
         std::vector<std::string>{"korvex.localhost:" + port, "localhost:" + port, "LOCALHOST:" + port}) {
        const CliRun run = runCli({"--site-host", host, "status", "Иван"});
        EXPECT_EQ(run.exitCode, 0) << host << ": " << run.err;
        EXPECT_EQ(run.out, "Читает стену пользователя Мария\n") << host;
    }
    // Addresses of this machine too: no "www." name stands under them, so no run could ever work.
    for (const std::string &host : std::vector<std::string>{"127.0.0.1:" + port,
                                                            "127.3.2.1:" + port,
                                                            "[::1]:" + port,
                                                            "[::1]",
                                                            "example.com",
                                                            "korvex.ru:80",
                                                            "localhost.example.com",
                                                            "evil.localhost.com:80",
                                                            "128.0.0.1",
                                                            "127.0.0.1.example.com",
                                                            "127.0.0:80",
                                                            "127.0.0.256",
                                                            "[::2]:80",
                                                            "[::1]x",
                                                            "localhost:",
                                                            "localhost:0",
                                                            "localhost:65536",
                                                            "localhost:80x",
                                                            "user@localhost",
                                                            "localhost/x",
                                                            "evil.com/x.localhost"}) {
        const CliRun run = runCli({"--site-host", host, "status", "Иван"});
        EXPECT_EQ(run.exitCode, 64) << host;
        EXPECT_TRUE(
            run.err.starts_with("korvex-cli: --site-host takes only localhost or a name under "
                                ".localhost, with an optional port: the pages are asked of www. + host"))
            << run.err;
    }
}

// True when text, as a terminal would get it, holds a control character other than tab and line feed.
bool HasControl(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f ||
            (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f))
            return true;
    }
    return false;
}

// Escape sequences from the site (window title, erased line, clipboard write) reach the terminal as "?".
const std::string kEscapes = "\x1b]0;окно\x07 \x1b[2K\rподделка \x1b]52;c;ZXZpbA==\x07 \x7f конец";
const std::string kEscapesShown = "?]0;окно? ?[2K?подделка ?]52;c;ZXZpbA==? ? конец";

TEST(CliRunTest, ActivityWithEscapesReachesTheTerminalAsText) {
    CliDataHome home;
    korvex::testsite::FakeSite site;
    site.setOnline("Мария", kEscapes);
    const CliRun one = runCli({"--site-host", site.host(), "status", "Мария"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_EQ(one.out, kEscapesShown + "\n");
    const CliRun several = runCli({"--site-host", site.host(), "status", "Мария", "Иван"});
    EXPECT_EQ(several.exitCode, 0);
    EXPECT_EQ(several.out, "Мария\t" + kEscapesShown + "\nИван\tЧитает стену пользователя Мария\n");
    // JSON escapes them its own way, as before.
    const CliRun json = runCli({"--site-host", site.host(), "status", "--json", "Мария"});
    EXPECT_NE(json.out.find("\\u001b]0;"), std::string::npos) << json.out;
}

TEST(CliRunTest, PageCutsAndStatusLinesWithEscapesReachTheTerminalAsText) {
    korvex::testing::ScriptedServer server([](korvex::testing::Peer &peer, int) {
        while (const std::optional<std::string> request = peer.ReadRequest()) {
            if (request->find("usersonline") != std::string::npos) {
                peer.Send("HTTP/1.1 500 \x1b]0;окно\x07\x1b[2K\x7f\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            const std::string page =
                korvex::Utf8ToCp1251("<h1>Стена пользователя: 1\x1b[2K23 \x1b]0;окно\x07Иван</h1>");
            peer.Send("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\n\r\n" + page);
        }
    });
    const std::string host = "korvex.localhost:" + std::to_string(server.port());
    const CliRun nick = runCli({"--site-host", host, "nick", "123"});
    EXPECT_EQ(nick.exitCode, 0) << nick.err;
    EXPECT_EQ(nick.out, "?]0;окно?Иван\n");
    const CliRun id = runCli({"--site-host", host, "id", "\x1b]0;окно\x07Иван"});
    EXPECT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, "1?[2K23\n");
    // The status check reads the list after the walls: the site refuses it with escapes in its status line.
    const CliRun status = runCli({"--site-host", host, "status", "Иван"});
    EXPECT_EQ(status.exitCode, 2);
    EXPECT_TRUE(status.err.starts_with("korvex-cli: HTTP/1.1 500 ")) << status.err;
    for (const CliRun *run : {&nick, &id, &status}) {
        EXPECT_FALSE(HasControl(run->out)) << run->out;
        EXPECT_FALSE(HasControl(run->err)) << run->err;
    }
}

} // namespace
