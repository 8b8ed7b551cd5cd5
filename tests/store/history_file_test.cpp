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

// The exit code of `korvex-cli history NICK` with its data folder at dataHome, and its stderr.
std::pair<int, std::string> cliHistory(const std::filesystem::path &dataHome) {
    const std::filesystem::path err = dataHome.parent_path() / "cli.err";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        std::freopen(err.c_str(), "w", stderr);
        ::execl(KORVEX_CLI_PATH, KORVEX_CLI_PATH, "history", "someone", static_cast<char *>(nullptr));
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string text = readFile(err);
    std::filesystem::remove(err);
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

// A read-only folder tells what failed: the write, not a read.
TEST_F(HistoryFileTest, AReadOnlyFolderSaysItCannotWrite) {
    HistoryStore(file.string()).AddNick("a", kT);
    if (::geteuid() == 0) { // root writes anything: the folder is given to the user the check runs as
        ::chmod(folder.path().c_str(), 0755);
        ::chmod(data.c_str(), 0755);
        for (const std::filesystem::path &p : {korvexFolder, file})
            ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    }
    for (const char *suffix : {"-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix);
    ::chmod(korvexFolder.c_str(), 0555);
    std::string error;
    EXPECT_TRUE(RunUnprivileged([&] {
        error = openError(file);
        std::fprintf(stderr, "%s\n", error.c_str());
        return error.find("cannot write " + file.string()) != std::string::npos &&
               error.find("cannot read") == std::string::npos;
    }));
    ::chmod(korvexFolder.c_str(), 0700);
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
