// korvex-cli run as a subprocess against the fake site.
#include "fake_site.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

CliRun runCli(const std::vector<std::string> &args) {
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
    std::vector<char *> argv;
    std::string program = KORVEX_CLI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    CliRun run;
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // Both pipes are drained together so neither can fill up and stall the child.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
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
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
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

class CliTest : public ::testing::TestWithParam<CliCase> {
  protected:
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
        CliCase{"ExtraArgument", {"status", "Иван", "Мария"}, 64, "", "korvex-cli: "},
        CliCase{"UnknownCommand", {"whois", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"UnknownOption", {"--verbose", "status", "Иван"}, 64, "", "korvex-cli: "},
        CliCase{"SiteHostWithoutValue", {"status", "Иван", "--site-host"}, 64, "", "korvex-cli: "}),
    [](const auto &info) { return std::string(info.param.name); });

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
    EXPECT_NE(bad.err.find("Usage: korvex-cli"), std::string::npos);

    const CliRun help = runCli({"status", "Иван", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("Usage: korvex-cli"), std::string::npos);
    EXPECT_NE(help.out.find("--site-host"), std::string::npos);
}

} // namespace
