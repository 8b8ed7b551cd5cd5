// The history file's life on disk: whose folder it lies in, links, rights, the WAL's size, first opens.
#include "store/history_store.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvex;
using korvex::testing::RunUnprivileged;
using korvex::testing::TempFolder;

namespace {

constexpr UnixTime kT = 1'800'000'000;
constexpr uid_t kOtherUser = 65534;
constexpr int kSkipped = 77;

int modeOf(const std::filesystem::path &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What the open of path threw; empty when it opened.
std::string openError(const std::filesystem::path &path) {
    try {
        HistoryStore store(path.string());
    } catch (const StoreError &e) {
        return e.what();
    }
    return {};
}

// The exit code of `korvex-cli history NICK` with its data folder at dataHome, and its stderr.
std::pair<int, std::string> cliHistory(const std::filesystem::path &dataHome, const char *nick = "someone") {
    int err[2];
    if (::pipe(err) != 0)
        return {-1, "pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::dup2(err[1], 2);
        std::freopen("/dev/null", "w", stdout);
        ::execl(KORVEX_CLI_PATH, KORVEX_CLI_PATH, "history", nick, static_cast<char *>(nullptr));
        ::_exit(98);
    }
    ::close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A round of the members named prefix0.., each with the state it has at round n: a few change
// each round, as with a real watch list, and most stay as they were.
RoundResult roundOf(int n, int members) {
    RoundResult r;
    r.time = kT + n * 5;
    for (int i = 0; i < members; ++i) {
        r.members.push_back(
            {PageText("member" + std::to_string(i)), PageText(std::to_string(100000 + i)), kT, false});
        const bool online = (n + i) % 20 == 0 || i % 7 == 0;
        r.states.push_back(
            online ? NickState{WatchState::Online, PageText("reads wall " + std::to_string(n % 3))}
                   : NickState{WatchState::Offline, {}});
    }
    return r;
}

class HistoryFileTest : public ::testing::Test {
  protected:
    TempFolder folder;
    std::filesystem::path data = folder.path() / "data";
    std::filesystem::path korvexFolder = data / "korvex";
    std::filesystem::path file = korvexFolder / "history.sqlite3";
};

// A link where the file, a journal or the folder should be is refused, also as root: what it leads
// to keeps its rights and its bytes, and nothing is made through it.
TEST_F(HistoryFileTest, ALinkIsRefusedAndWhatItLeadsToIsLeftAlone) {
    struct Case {
        const char *name;
        const char *link; // under the data folder
    };
    for (const Case c : {Case{"file", "korvex/history.sqlite3"}, Case{"wal", "korvex/history.sqlite3-wal"},
                         Case{"shm", "korvex/history.sqlite3-shm"}, Case{"folder", "korvex"}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(korvexFolder);
        ::chmod(korvexFolder.c_str(), 0700);
        const std::filesystem::path target = folder.path() / "target";
        std::filesystem::remove_all(target);
        const bool isFolder = std::string(c.name) == "folder";
        if (isFolder) {
            std::filesystem::remove(korvexFolder);
            std::filesystem::create_directory(target);
        } else {
            std::ofstream(target) << "the test's own\n";
        }
        ::chmod(target.c_str(), isFolder ? 0755 : 0644);
        const int targetMode = modeOf(target);
        std::filesystem::create_symlink(target, data / c.link);

        const std::string error = openError(file);
        EXPECT_NE(error.find(" is a link; it is not used"), std::string::npos) << error;
        const auto [exitCode, told] = cliHistory(data);
        EXPECT_EQ(exitCode, 3) << told;
        EXPECT_NE(told.find("is a link"), std::string::npos) << told;

        EXPECT_EQ(modeOf(target), targetMode);
        if (isFolder)
            EXPECT_TRUE(std::filesystem::is_empty(target));
        else
            EXPECT_EQ(readFile(target), "the test's own\n");
        EXPECT_TRUE(std::filesystem::is_symlink(data / c.link));
    }
}

// Another user made the korvex folder first, open to all (a data folder in a shared sticky folder),
// and planted a link or an empty file for the victim to fill: the store refuses, makes nothing
// through the link and writes nothing into the planted file. The other user's part is made here by
// giving the test's own fixtures to that user.
TEST_F(HistoryFileTest, AFolderPlantedByAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the planted folder to another user";
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const std::filesystem::path through = folder.path() / "made-through-the-link";
    const std::vector<Case> cases = {
        {"link to a missing file", [&] { std::filesystem::create_symlink(through, file); }},
        {"empty file open to all",
         [&] {
             std::ofstream{file};
             ::chmod(file.c_str(), 0666);
             ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"nothing planted yet", [] {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(korvexFolder);
        ASSERT_EQ(::chown(korvexFolder.c_str(), kOtherUser, kOtherUser), 0);
        ::chmod(korvexFolder.c_str(), 0777);
        c.plant();

        const std::string error = openError(file);
        EXPECT_NE(error.find(korvexFolder.string() + " belongs to another user; it is not used"),
                  std::string::npos)
            << error;
        EXPECT_EQ(cliHistory(data).first, 3);

        EXPECT_FALSE(std::filesystem::exists(through));
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file))) {
            EXPECT_EQ(std::filesystem::file_size(file), 0u);
        }
        for (const char *suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(std::filesystem::exists(file.string() + suffix)) << suffix;
        EXPECT_EQ(modeOf(korvexFolder), 0777);
    }
}

// The user's own folder that others may write in, and a file in the user's folder that is another
// user's, are refused as well: either could have been planted.
TEST_F(HistoryFileTest, AFolderOthersMayWriteInOrAFileOfAnotherUserIsRefused) {
    std::filesystem::create_directories(korvexFolder);
    ::chmod(korvexFolder.c_str(), 0777);
    EXPECT_NE(openError(file).find("may be written by other users; it is not used"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file));
    ::chmod(korvexFolder.c_str(), 0755);
    HistoryStore(file.string()).AddNick("a", kT);
    EXPECT_EQ(modeOf(korvexFolder), 0700);
    if (::geteuid() != 0)
        return;
    ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_NE(openError(file).find("history.sqlite3 belongs to another user"), std::string::npos);
}

// Runs body in a child with a tmpfs of size mounted at mountPoint that only it sees (as root, or in a
// user namespace of its own); kSkipped when no such mount can be made here. body's result is the exit.
int inPrivateTmpfs(const std::filesystem::path &mountPoint, const char *size, const std::function<int()> &body) {
    std::filesystem::create_directories(mountPoint);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string options = std::string("size=") + size + ",mode=0700";
        const bool own = (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) : ::unshare(CLONE_NEWUSER | CLONE_NEWNS)) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!own) {
            std::fprintf(stderr, "no private mount: %s\n", std::strerror(errno));
            ::_exit(kSkipped);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills the file system of folder to the last block.
void fillUp(const std::filesystem::path &folder) {
    std::FILE *out = std::fopen((folder / "filler").c_str(), "w");
    const std::string block(4096, 'x');
    while (out != nullptr && std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
           std::fflush(out) == 0) {
    }
    if (out != nullptr)
        std::fclose(out);
}

// A file that cannot be opened or written at start says so in the user's words, with a kind a caller
// can decide a retry on, in the store and on korvex-cli's stderr (exit 3): never SQLite's text, and never
// the text of a ROLLBACK that followed the failure.
TEST_F(HistoryFileTest, AFileThatCannotBeUsedAtStartSaysWhyInTheUsersWords) {
    struct Case {
        const char *name;
        std::function<void()> arrange; // the file exists, closed, before it
        StoreError::Kind kind;
        const char *words;
        bool unprivileged = false; // permission bits do not stop root
        bool privateDisk = false;  // the file lies on a small tmpfs of the case's own, filled up
    };
    sqlite3 *holder = nullptr;
    const std::vector<Case> cases = {
        {"busy: another connection holds the write lock",
         [&] {
             ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         StoreError::Kind::Busy, "Файл истории занят другой программой Korvex"},
        {"read-only file", [&] { ::chmod(file.c_str(), 0444); }, StoreError::Kind::ReadOnly,
         "Файл истории только для чтения", true},
        {"read-only folder", [&] { ::chmod(korvexFolder.c_str(), 0555); }, StoreError::Kind::ReadOnly,
         "Файл истории только для чтения", true},
        {"full disk", [&] { fillUp(data); }, StoreError::Kind::NoRoom, "Нет места на диске: нужно около 1 МБ",
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = [&]() -> int {
            std::filesystem::create_directories(korvexFolder);
            ::chmod(korvexFolder.c_str(), 0700);
            HistoryStore(file.string()).AddNick("a", kT);
            if (c.unprivileged && ::geteuid() == 0) {
                ::chmod(folder.path().c_str(), 0755);
                ::chmod(data.c_str(), 0755);
                for (const std::filesystem::path &p : {korvexFolder, file})
                    if (::chown(p.c_str(), kOtherUser, kOtherUser) != 0)
                        return 2;
            }
            c.arrange();
            int failures = 0;
            const auto check = [&] {
                try {
                    HistoryStore store(file.string());
                    std::fprintf(stderr, "opened\n");
                    return false;
                } catch (const StoreError &e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    if (e.kind() != c.kind || !std::string(e.what()).starts_with(c.words))
                        return false;
                }
                const auto [exitCode, told] = cliHistory(data);
                std::fprintf(stderr, "cli %d: %s", exitCode, told.c_str());
                return exitCode == 3 && told.starts_with("korvex-cli: " + std::string(c.words));
            };
            failures += c.unprivileged ? !RunUnprivileged(check) : !check();
            if (holder != nullptr) {
                sqlite3_close(holder);
                holder = nullptr;
            }
            ::chmod(korvexFolder.c_str(), 0700);
            return failures;
        };
        if (c.privateDisk) {
            const int result = inPrivateTmpfs(data, "1m", run);
            if (result == kSkipped) {
                std::printf("skipped: a private tmpfs cannot be mounted here\n");
                continue;
            }
            EXPECT_EQ(result, 0);
        } else {
            EXPECT_EQ(run(), 0);
        }
        std::filesystem::remove_all(data);
    }
}

// Two first opens of a new file: while another connection holds a write transaction on the file, not
// yet in WAL mode, the open waits for it and then succeeds. The second case is the file as the first
// opener leaves it between its upgrade and its switch to WAL.
TEST_F(HistoryFileTest, AFirstOpenWaitsForAWriterOfTheNewFile) {
    for (const bool upgraded : {false, true}) {
        SCOPED_TRACE(upgraded ? "upgraded, not yet WAL" : "blank");
        std::filesystem::remove_all(korvexFolder);
        std::filesystem::create_directories(korvexFolder);
        ::chmod(korvexFolder.c_str(), 0700);
        if (upgraded)
            HistoryStore(file.string()).AddNick("a", kT);
        sqlite3 *holder = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
        if (upgraded) {
            ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        auto opened = std::async(std::launch::async, [this] { return openError(file); });
        // While the lock is held the open stays waiting; a failing one ends at once.
        EXPECT_EQ(opened.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
        ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(opened.get(), "");
        sqlite3_close(holder);
        HistoryStore store(file.string());
        EXPECT_EQ(store.AddNick("a", kT), !upgraded);
    }
}

// A watch of tens of members on a 1 MiB filesystem runs 500 rounds: the WAL stays small. A disk that
// is truly full then fails a round cleanly, and the next round after room is made goes in.
TEST_F(HistoryFileTest, AWatchRunsOnOnAOneMebibyteFilesystem) {
    const std::filesystem::path small = folder.path() / "small";
    std::filesystem::create_directory(small);
    const std::filesystem::path path = small / "korvex" / "history.sqlite3";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The mount is seen by this child alone and goes with it.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            std::fprintf(stderr, "no private mount: %s\n", std::strerror(errno));
            ::_exit(kSkipped);
        }
        constexpr int kMembers = 40;
        int n = 0;
        try {
            HistoryStore store(path.string());
            for (int i = 0; i < kMembers; ++i)
                store.AddNick(PageText("member" + std::to_string(i)), kT);
            for (; n < 500; ++n)
                store.RecordRound(roundOf(n, kMembers), 300);
            std::fprintf(stderr, "after 500 rounds: file %ju bytes, WAL %ju bytes\n",
                         static_cast<std::uintmax_t>(std::filesystem::file_size(path)),
                         static_cast<std::uintmax_t>(std::filesystem::file_size(path.string() + "-wal")));

            // The rest of the disk filled: rounds fail and change nothing, until room is made again.
            const std::filesystem::path filler = small / "filler";
            std::FILE *out = std::fopen(filler.c_str(), "w");
            const std::string block(4096, 'x');
            while (out != nullptr && std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
                   std::fflush(out) == 0) {
            }
            if (out != nullptr)
                std::fclose(out);
            const std::optional<UnixTime> lastStored = store.LastRoundTime();
            bool failed = false;
            for (int more = 0; more < 200 && !failed; ++more, ++n) {
                try {
                    store.RecordRound(roundOf(n, kMembers), 300);
                } catch (const StoreError &) {
                    failed = true;
                }
            }
            const bool keptWhatWasThere = store.LastRoundTime() >= lastStored;
            std::filesystem::remove(filler);
            store.RecordRound(roundOf(n, kMembers), 300);
            if (!failed || !keptWhatWasThere || store.LastRoundTime() != roundOf(n, kMembers).time) {
                std::fprintf(stderr, "full disk: a round failed %d, kept %d\n", failed, keptWhatWasThere);
                ::_exit(1);
            }
        } catch (const StoreError &e) {
            std::fprintf(stderr, "round %d: %s\n", n, e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "a private tmpfs cannot be mounted here (needs root and unshare)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
