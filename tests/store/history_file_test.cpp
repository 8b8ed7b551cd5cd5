// The history file's life on disk: whose folder it lies in, links, rights, the WAL's size, first opens.
#include "store/history_store.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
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
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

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

// A copy of korvex-cli every user may run: a case runs it as another user, and the build folder may lie
// where only its owner can go. Made on the first call, which must come before any change of user.
const std::string &CliCopy() {
    static const korvex::testing::ProgramCopy copy(KORVEX_CLI_PATH);
    static const std::string path = copy.path().string();
    return path;
}

// The exit code of `korvex-cli history NICK` with its data folder at dataHome, and its stderr, in
// English or, for the words the window shows too, in Russian.
std::pair<int, std::string> cliHistory(const std::filesystem::path &dataHome, const char *nick = "someone",
                                       bool russian = false) {
    const std::string cli = CliCopy();
    int err[2];
    if (::pipe(err) != 0)
        return {-1, "pipe failed"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::setenv("LC_ALL", russian ? "ru_RU.UTF-8" : "C", 1);
        ::dup2(err[1], 2);
        std::freopen("/dev/null", "w", stdout);
        ::execl(cli.c_str(), cli.c_str(), "history", nick, static_cast<char *>(nullptr));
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
        try {
            HistoryStore store(file.string());
        } catch (const StoreError &e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::Refused) << "a refusal is not worth a retry";
        }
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

// While the store opens the file, the korvex folder is swapped again and again (an atomic exchange
// of names in a loop) for a link to a folder of the test's own, and as root also for a folder of
// another user's holding a planted file for the victim to fill, as the owner of a shared data folder
// can. Every open either refuses or uses the user's own folder from start to end: nothing is made,
// written or removed in the other one, the marker and SQLite's own files included.
TEST_F(HistoryFileTest, AFolderSwappedWhileItIsOpenedIsNeverUsed) {
    struct Case {
        const char *name;
        bool onlyAsRoot;
        std::function<void(const std::filesystem::path &other, const std::filesystem::path &swap)> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a folder of the test's own", false,
         [](const auto &other, const auto &swap) {
             std::filesystem::create_directory(other);
             ::chmod(other.c_str(), 0700);
             std::filesystem::create_symlink(other, swap);
         }},
        {"a folder of another user's with a planted file", true,
         [](const auto &, const auto &swap) {
             std::filesystem::create_directory(swap);
             std::ofstream{swap / "history.sqlite3"};
             ::chmod((swap / "history.sqlite3").c_str(), 0666);
             ::chmod(swap.c_str(), 0777);
             ASSERT_EQ(::chown((swap / "history.sqlite3").c_str(), kOtherUser, kOtherUser), 0);
             ASSERT_EQ(::chown(swap.c_str(), kOtherUser, kOtherUser), 0);
         }},
    };
    // What stands in the other folder: names, sizes and owners.
    const auto contents = [](const std::filesystem::path &other) {
        std::vector<std::string> seen;
        for (const auto &entry : std::filesystem::directory_iterator(other)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            seen.push_back(entry.path().filename().string() + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_uid) + " " + std::to_string(st.st_mode));
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    for (const Case &c : cases) {
        if (c.onlyAsRoot && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder.path() / "other");
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(korvexFolder);
        ::chmod(korvexFolder.c_str(), 0700);
        const std::filesystem::path swap = data / "swap";
        c.plant(folder.path() / "other", swap);
        const std::filesystem::path other =
            std::filesystem::is_symlink(swap) ? folder.path() / "other" : swap;
        if (::renameat2(AT_FDCWD, korvexFolder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0)
            GTEST_SKIP() << "no atomic exchange of names here: " << std::strerror(errno);
        ::renameat2(AT_FDCWD, korvexFolder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        const std::vector<std::string> before = contents(other);

        std::atomic<bool> done{false};
        std::thread racer([&] {
            // Swapped in pairs, so the names end as they began.
            for (int round = 0; round < 2'000'000 && !done; ++round)
                for (int twice = 0; twice < 2; ++twice)
                    ::renameat2(AT_FDCWD, korvexFolder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        int opened = 0, refused = 0;
        std::string wrongWords;
        for (int n = 0; n < 300; ++n) {
            try {
                HistoryStore store(file.string());
                store.AddNick(PageText("member" + std::to_string(n)), kT);
                ++opened;
            } catch (const StoreError &e) {
                ++refused;
                // The user is told of the folder by its path, never by the descriptor it was held by.
                const std::string told = e.what();
                if (told.find(korvexFolder.string()) == std::string::npos ||
                    told.find("/proc/") != std::string::npos)
                    wrongWords = told;
            }
        }
        done = true;
        racer.join();
        std::fprintf(stderr, "%s: %d opens used the folder, %d refused\n", c.name, opened, refused);

        EXPECT_EQ(contents(other), before) << "something was made, written or removed outside";
        EXPECT_EQ(wrongWords, "");
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(korvexFolder)));
        if (opened > 0) {
            EXPECT_TRUE(std::filesystem::exists(file));
        }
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
int inPrivateTmpfs(const std::filesystem::path &mountPoint, const char *size,
                   const std::function<int()> &body) {
    std::filesystem::create_directories(mountPoint);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string options = std::string("size=") + size + ",mode=0700";
        const bool own =
            (::geteuid() == 0 ? ::unshare(CLONE_NEWNS) : ::unshare(CLONE_NEWUSER | CLONE_NEWNS)) == 0 &&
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
    CliCopy(); // made while still root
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
                const auto [exitCode, told] = cliHistory(data, "someone", true);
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

// The first column of each row sql gives on file, through a connection of the test's own.
std::vector<std::string> queryFile(const std::filesystem::path &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void *sink, int, char **values, char **) {
                static_cast<std::vector<std::string> *>(sink)->push_back(values[0] != nullptr ? values[0]
                                                                                              : "NULL");
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
}

constexpr int kMembers = 40;
constexpr int kRounds = 200;

// A watch list of kMembers with its own settings and choices, and kRounds rounds in which every member
// changes: kMembers * kRounds history rows, written round by round.
void makeYear(const std::filesystem::path &file, const WatchSettings &settings) {
    HistoryStore store(file.string());
    for (int i = 0; i < kMembers; ++i)
        store.AddNick(PageText("member" + std::to_string(i)), kT);
    store.SetNotifyChoice("member3", NotifyChoice::None);
    store.SaveSettings(settings);
    for (int n = 0; n < kRounds; ++n) {
        RoundResult r;
        r.time = kT + n * 60;
        for (int i = 0; i < kMembers; ++i) {
            r.members.push_back(
                {PageText("member" + std::to_string(i)), PageText(std::to_string(100000 + i)), kT, false});
            r.states.push_back({(n + i) % 2 == 0 ? WatchState::Online : WatchState::Offline, {}});
        }
        store.RecordRound(r, 60);
    }
}

// Zeroes two neighbouring leaf pages of the history table, in the middle of its rows: with some twenty
// rows a page, every member has a row there.
void zeroTwoPages(const std::filesystem::path &file) {
    const std::vector<std::string> leaves = queryFile(
        file, "SELECT pageno FROM dbstat WHERE name = 'history' AND pagetype = 'leaf' ORDER BY path");
    ASSERT_GT(leaves.size(), 10u);
    const std::size_t pageSize = std::stoul(queryFile(file, "PRAGMA page_size").at(0));
    std::string bytes = readFile(file);
    for (const std::size_t at : {leaves.size() / 2, leaves.size() / 2 + 1})
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((std::stoul(leaves[at]) - 1) * pageSize),
                    pageSize, '\0');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A file found damaged, in use (two pages zeroed) or at open (cut to 40 bytes), is put aside as found
// and what it still gives carried into the fresh one: the watch list, the choices and the settings,
// and the history rows a row-by-row copy reads; the notice counts them. Both through the store, as the
// window has it, and through korvex-cli, which answers from the fresh file.
TEST_F(HistoryFileTest, ADamagedFileIsSetAsideWithWhatItStillGives) {
    WatchSettings settings;
    settings.intervalMinutes = 7;
    settings.keepDays = 0;
    settings.stayInTray = true;
    struct Case {
        const char *name;
        std::function<void()> damage;
        bool carries; // false: nothing can be read of it
    };
    const std::vector<Case> cases = {
        {"two pages zeroed", [&] { zeroTwoPages(file); }, true},
        {"cut to 40 bytes", [&] { std::filesystem::resize_file(file, 40); }, false},
    };
    for (const bool throughCli : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughCli ? ", korvex-cli" : ", store"));
            std::filesystem::remove_all(data);
            makeYear(file, settings);
            ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
            c.damage();
            const std::string damaged = readFile(file);

            std::string told;
            if (throughCli) {
                const auto [exitCode, err] = cliHistory(data, "member5");
                told = err;
                EXPECT_EQ(exitCode, c.carries ? 0 : 1) << err;
                EXPECT_NE(err.find("renamed to " + file.string() + ".unreadable-"), std::string::npos) << err;
            } else {
                HistoryStore store(file.string());
                if (c.carries) {
                    EXPECT_FALSE(store.setAsidePath().has_value()) << "the open read the whole file";
                    std::optional<StoreError> found;
                    for (int i = 0; i < kMembers && !found; ++i) {
                        try {
                            store.History(PageText("member" + std::to_string(i)));
                        } catch (const StoreError &e) {
                            found = e;
                        }
                    }
                    ASSERT_TRUE(found.has_value()) << "the zeroed pages were read without an error";
                    EXPECT_EQ(found->kind(), StoreError::Kind::Unreadable) << found->what();
                    EXPECT_TRUE(store.SetAsideIfUnreadable(*found));
                }
                ASSERT_TRUE(store.setAsidePath().has_value());
                EXPECT_EQ(readFile(*store.setAsidePath()), damaged)
                    << "the file put aside is not the file found";
                const std::vector<std::string> notices = store.file().TakeNotices();
                ASSERT_EQ(notices.size(), 1u);
                told = notices.front();
                EXPECT_TRUE(store.file().TakeNotices().empty()) << "told twice";
            }

            HistoryStore fresh(file.string());
            EXPECT_FALSE(fresh.setAsidePath().has_value());
            const std::size_t rows = std::stoul(queryFile(file, "SELECT COUNT(*) FROM history").at(0));
            if (!c.carries) {
                EXPECT_NE(
                    told.find(throughCli ? "nothing could be carried over" : "ничего не удалось перенести"),
                    std::string::npos)
                    << told;
                EXPECT_TRUE(fresh.WatchList().empty());
                EXPECT_EQ(rows, 0u);
                continue;
            }
            EXPECT_NE(told.find(throughCli
                                    ? "40 members of the list, " + std::to_string(rows) + " history rows"
                                    : "участников списка 40, записей истории " + std::to_string(rows)),
                      std::string::npos)
                << told;
            EXPECT_GT(rows, kMembers * kRounds / 2u);
            EXPECT_LT(rows, static_cast<std::size_t>(kMembers * kRounds)) << "the zeroed pages gave rows";
            EXPECT_EQ(fresh.WatchList().size(), static_cast<std::size_t>(kMembers));
            EXPECT_EQ(fresh.Settings(), settings);
            const std::vector<MemberView> members = fresh.Members();
            ASSERT_EQ(members.size(), static_cast<std::size_t>(kMembers));
            EXPECT_EQ(members[3].notify, NotifyChoice::None);
            EXPECT_EQ(members[4].notify, NotifyChoice::InOnly);
            // The latest states came too: a round that sees them unchanged adds no row.
            EXPECT_EQ(members[0].state, (NickState{WatchState::Offline, {}}));
            EXPECT_EQ(fresh.LastRoundTime(), kT + (kRounds - 1) * 60);
            EXPECT_EQ(queryFile(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        }
    }
}

// A marker of a process that no longer runs is removed by whoever finds it, here korvex-cli history,
// which reads the file only in part; the unclean end it tells of is kept in the file, so the next
// watcher still checks the file whole once.
TEST_F(HistoryFileTest, AStaleMarkerIsRemovedAndItsUncleanEndKept) {
    HistoryStore(file.string()).AddNick("a", kT);
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::filesystem::path marker = file.string() + ".open-" + std::to_string(gone) + "-0";
    std::ofstream{marker};
    EXPECT_EQ(cliHistory(data).first, 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
    {
        HistoryStore store(file.string());
        EXPECT_TRUE(store.uncleanEnd());
        EXPECT_TRUE(store.CheckWhole());
    }
    EXPECT_FALSE(HistoryStore(file.string()).uncleanEnd());
}

// The one-time conversion of an old file (VACUUM to small pages) on a disk without the room it needs:
// it is not tried, the user is told once how much room it needs, the file works meanwhile, and no open
// tries again within the day (the time of the try kept in the file stays as it was) until room is made.
TEST_F(HistoryFileTest, AnUpgradeWithoutRoomWaitsAndTellsOnce) {
    const int result = inPrivateTmpfs(data, "16m", [&]() -> int {
        const std::filesystem::path temp = data / "tmp";
        std::filesystem::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
        makeYear(file, {});
        // As a file of an older version was laid out.
        queryFile(file, "PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; PRAGMA auto_vacuum=NONE; VACUUM");
        const auto pageSize = [&] { return queryFile(file, "PRAGMA page_size").at(0); };
        if (pageSize() != "4096")
            return 10;
        const std::string triedAt = "SELECT value FROM watch_clock WHERE key = 'layout_tried_at'";
        // Room for rounds, not for the conversion: the file's size and half a mebibyte.
        struct statvfs fs {};
        ::statvfs(data.c_str(), &fs);
        const std::uintmax_t freeBytes = fs.f_bavail * fs.f_frsize;
        const std::uintmax_t size = std::filesystem::file_size(file);
        {
            std::ofstream filler(data / "filler", std::ios::binary);
            const std::string block(freeBytes - size - 512 * 1024, 'x');
            filler << block;
        }
        {
            HistoryStore store(file.string());
            const std::vector<std::string> notices = store.file().TakeNotices();
            std::fprintf(stderr, "file %ju bytes, told: %s\n", size,
                         notices.empty() ? "" : notices[0].c_str());
            if (notices.size() != 1 || !notices[0].starts_with("Нет места на диске: нужно около "))
                return 11;
            store.AddNick("later", kT);
            store.RecordRound(
                RoundResult{
                    kT + kRounds * 60, {{PageText("later"), {}, kT, false}}, {{WatchState::Online, {}}}, 1},
                60);
        }
        if (pageSize() != "4096" || queryFile(file, triedAt).empty())
            return 12;
        // A try an hour ago: an open now leaves it alone, and says nothing.
        const std::string anHourAgo = std::to_string(NowUtc() - 3600);
        queryFile(file, "UPDATE watch_clock SET value = " + anHourAgo + " WHERE key = 'layout_tried_at'");
        {
            HistoryStore store(file.string());
            if (!store.file().TakeNotices().empty() || store.WatchList().size() != kMembers + 1)
                return 13;
        }
        if (queryFile(file, triedAt) != std::vector<std::string>{anHourAgo} || pageSize() != "4096")
            return 14;
        // Room made: the next open converts the file at once.
        std::filesystem::remove(data / "filler");
        {
            HistoryStore store(file.string());
            if (!store.file().TakeNotices().empty() || store.History("later").size() != 1)
                return 15;
        }
        if (pageSize() != "1024" || !queryFile(file, triedAt).empty())
            return 16;
        return 0;
    });
    if (result == kSkipped)
        GTEST_SKIP() << "a private tmpfs cannot be mounted here";
    EXPECT_EQ(result, 0);
}

} // namespace
