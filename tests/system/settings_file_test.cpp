/*
 * Tests the settings file that holds the slider position as one 4-byte little-endian record: where
 * its path comes from, how a read decodes or rejects what is stored, how a write replaces the
 * record without leaving anything beside it, and how both refuse anything other than a plain file
 * in a folder of the user's own. The fixture points the settings folder at a fresh temporary
 * folder before each test and clears it afterwards, so each test sees only what it plants. Cases
 * that depend on who runs them go through RunUnprivileged, and as root they give the files to uid
 * 65534 so that only the modes decide.
 */
#include "support/temp_folder.h"
#include "system/planted.h"
#include "system/settings_file.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Truncating first makes a shorter record fully replace a longer one: writing 3 bytes over 8
// leaves exactly 3.
void WriteBytes(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns every byte, including any past the first four. A missing file gives an empty vector
// because the unopened stream is at its end at once.
Bytes ReadBytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Lists only the top level, in no set order. The tests compare it against a single name, so order
// never matters there.
std::vector<std::string> FolderNames(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class SettingsFile : public ::testing::Test {
  protected:
    // Pointing the program at the temporary folder keeps every test away from the user's real
    // settings. TearDown passes an empty path to undo this.
    void SetUp() override { korvex::SetSettingsFolderForTesting(folder.path()); }
    void TearDown() override { korvex::SetSettingsFolderForTesting({}); }
    // The name every test expects the program to use directly inside the settings folder.
    std::filesystem::path file() const { return folder.path() / "HacTPOUKU.ini"; }

    korvex::testing::TempFolder folder;
};

TEST_F(SettingsFile, PathIsInTheFolder) {
    EXPECT_EQ(korvex::SettingsFilePath(), file());
}

TEST(SettingsFolder, FollowsXdgConfigHomeElseHome) {
    const char *oldConfig = std::getenv("XDG_CONFIG_HOME");
    const char *oldHome = std::getenv("HOME");
    // Copies are taken before setenv changes the environment. Whether the old pointers were null
    // still records which variables were set.
    const std::string savedConfig = oldConfig ? oldConfig : "", savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    // A set XDG_CONFIG_HOME is used as it stands, with the file directly inside it.
    EXPECT_EQ(korvex::SettingsFilePath(), "/somewhere/config/HacTPOUKU.ini");
    ::setenv("XDG_CONFIG_HOME", "", 1); // empty counts as unset
    ::setenv("HOME", "/home/someone", 1);
    // Without a usable XDG_CONFIG_HOME, the folder is HOME followed by ".config".
    EXPECT_EQ(korvex::SettingsFilePath(), "/home/someone/.config/HacTPOUKU.ini");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(korvex::SettingsFilePath(), "/home/someone/.config/HacTPOUKU.ini");

    // Restores both variables, unsetting any that were absent before the test.
    oldConfig ? ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

struct ReadCase {
    const char *name;
    std::optional<Bytes> stored; // nothing: no file
    // An empty expected value means no setting; with throws set, it is not checked.
    std::optional<std::int32_t> expected;
    bool throws;
};

TEST_F(SettingsFile, ReadsTheFirstRecord) {
    // Four bytes decode little-endian: 01 02 03 04 gives 0x04030201, and FE FF FF FF gives -2 as
    // two's complement. Bytes past the fourth are ignored, an absent file gives no setting, and
    // fewer than four bytes throw.
    const ReadCase cases[] = {
        {"missing", std::nullopt, std::nullopt, false},
        {"three", Bytes{3, 0, 0, 0}, 3, false},
        {"twentyFive", Bytes{25, 0, 0, 0}, 25, false},
        {"littleEndian", Bytes{0x01, 0x02, 0x03, 0x04}, 0x04030201, false},
        {"negative", Bytes{0xFE, 0xFF, 0xFF, 0xFF}, -2, false},
        {"extraBytesIgnored", Bytes{12, 0, 0, 0, 99, 99, 99}, 12, false},
        {"empty", Bytes{}, std::nullopt, true},
        {"short", Bytes{25, 0, 0}, std::nullopt, true},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so bytes from an earlier case never leak into the next.
        std::filesystem::remove(file());
        if (c.stored)
            WriteBytes(file(), *c.stored);
        if (c.throws) {
            try {
                korvex::ReadSliderPosition();
                ADD_FAILURE() << "no error";
            } catch (const korvex::SettingsIoError &e) {
                // Both the empty file and the 3-byte file must fail with this exact message.
                EXPECT_STREQ(e.what(), "Read beyond end of file");
            }
        } else {
            EXPECT_EQ(korvex::ReadSliderPosition(), c.expected);
        }
        // The stored bytes, extra ones included, must be exactly as written before the read.
        if (c.stored) {
            EXPECT_EQ(ReadBytes(file()), *c.stored) << "reading must not change the file";
        }
    }
}

// A file the user may read but not write counts as no setting at all.
TEST_F(SettingsFile, NotReadWhenReadableButNotWritable) {
    WriteBytes(file(), {9, 0, 0, 0});
    // Folder mode 0755 and file mode 0444, so only the file's missing write bit can refuse.
    std::filesystem::permissions(
        folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                           std::filesystem::perms::others_exec);
    std::filesystem::permissions(file(), std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
    // The user's own folder and file (as root: "nobody"'s), so only the file's mode refuses.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }
    const std::string path = file().string();
    // Opening the file first proves it is readable, so an empty result must come from the write
    // check and not from a denied read.
    EXPECT_TRUE(korvex::testing::RunUnprivileged([&] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false; // the case needs a readable file
        ::close(fd);
        return korvex::ReadSliderPosition() == std::nullopt;
    }));
}

// The old 8-byte file is replaced by exactly four bytes. 0x0A0B0C0D is stored as 0D 0C 0B 0A, and
// -7 as F9 FF FF FF, which reads back as -7.
TEST_F(SettingsFile, WritesOneLittleEndianRecordReplacingTheOld) {
    WriteBytes(file(), {1, 2, 3, 4, 5, 6, 7, 8});
    korvex::WriteSliderPosition(0x0A0B0C0D);
    EXPECT_EQ(ReadBytes(file()), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
    korvex::WriteSliderPosition(-7);
    EXPECT_EQ(ReadBytes(file()), (Bytes{0xF9, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(korvex::ReadSliderPosition(), -7);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"HacTPOUKU.ini"}) << "no temporary left";
}

// Both missing levels, a and b, must be created by the write.
TEST_F(SettingsFile, CreatesAMissingConfigFolder) {
    korvex::SetSettingsFolderForTesting(folder.path() / "a" / "b");
    korvex::WriteSliderPosition(20);
    EXPECT_EQ(korvex::ReadSliderPosition(), 20);
}

TEST_F(SettingsFile, FolderRefusingWritesLosesTheSettingSilently) {
    // A regular file standing where the folder should be refuses even root.
    WriteBytes(folder.path() / "config", {});
    korvex::SetSettingsFolderForTesting(folder.path() / "config");
    // A write that cannot land throws nothing. A later read then finds no setting, and the
    // blocking file keeps its empty content.
    EXPECT_NO_THROW(korvex::WriteSliderPosition(20));
    EXPECT_EQ(korvex::ReadSliderPosition(), std::nullopt);
    EXPECT_EQ(ReadBytes(folder.path() / "config"), Bytes{});

    // And a folder the user may not write to.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    const std::filesystem::path locked = folder.path() / "locked";
    std::filesystem::create_directory(locked);
    // Mode 0705: only the owner may create entries, while others may list and enter.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    korvex::SetSettingsFolderForTesting(locked);
    // The check fails if the write throws or if the file appears. Afterwards the folder must still
    // be empty.
    EXPECT_TRUE(korvex::testing::RunUnprivileged([] {
        try {
            korvex::WriteSliderPosition(20);
        } catch (...) {
            return false;
        }
        return !std::filesystem::exists(korvex::SettingsFilePath());
    }));
    EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(SettingsFile, FailedWriteKeepsTheStoredValue) {
    WriteBytes(file(), {20, 0, 0, 0});

    // The file-size limit lets the temporary file be created, then refuses the record itself.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // A 2-byte limit lets an empty temporary be created but refuses the 4-byte record.
    tiny.rlim_cur = 2;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    std::optional<std::string> error;
    try {
        korvex::WriteSliderPosition(8);
    } catch (const korvex::SettingsIoError &e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // The error reads "I/O error" followed by the errno number.
    EXPECT_EQ(error, "I/O error 27"); // EFBIG
    // The failed write leaves the old record 20 both on disk and as read, and it removes its
    // temporary.
    EXPECT_EQ(ReadBytes(file()), (Bytes{20, 0, 0, 0}));
    EXPECT_EQ(korvex::ReadSliderPosition(), 20);
    EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"HacTPOUKU.ini"}) << "temporary removed";
}

struct RefusedCase {
    const char *name;
    std::function<void(const std::filesystem::path &folder)> setUp;
};

struct Planted {
    const char *name;
    std::function<void(const std::filesystem::path &folder, const std::filesystem::path &own)> plant;
    // The phrase expected between the path and "; the setting is not written".
    const char *told; // what the refused write says of it
};

// A link, a FIFO or a folder where the file belongs is never read nor written, whatever it leads to:
// the read gives no setting and returns at once, the write is refused with words saying why and
// leaves everything as it was (a link's target keeps its bytes and its private mode).
TEST_F(SettingsFile, SomethingOtherThanAFileIsNeitherReadNorWritten) {
    // A private 0600 file holding 12. A read through the link would return 12, and a write would
    // change its bytes or its mode.
    const auto ownFile = [](const std::filesystem::path &own) {
        WriteBytes(own / "real.ini", {12, 0, 0, 0});
        ::chmod((own / "real.ini").c_str(), 0600);
        return own / "real.ini";
    };
    const Planted cases[] = {
        {"link to a private file of the test's own",
         [&](const auto &f, const auto &own) {
             std::filesystem::create_symlink(ownFile(own), f / "HacTPOUKU.ini");
         },
         "is a link"},
        {"relative link to a file beside it",
         [](const auto &f, const auto &) {
             WriteBytes(f / "beside.ini", {12, 0, 0, 0});
             // The relative target resolves beside the link, inside the settings folder itself.
             std::filesystem::create_symlink("beside.ini", f / "HacTPOUKU.ini");
         },
         "is a link"},
        {"dangling link",
         [](const auto &f, const auto &own) {
             std::filesystem::create_symlink(own / "missing.ini", f / "HacTPOUKU.ini");
         },
         "is a link"},
        {"link to a folder",
         [](const auto &f, const auto &own) { std::filesystem::create_symlink(own, f / "HacTPOUKU.ini"); },
         "is a link"},
        {"FIFO",
         [](const auto &f, const auto &) { ASSERT_EQ(::mkfifo((f / "HacTPOUKU.ini").c_str(), 0600), 0); },
         "is a FIFO"},
        {"link to a FIFO",
         [](const auto &f, const auto &own) {
             // Opening a FIFO with no writer blocks, which is why the read below runs under a time
             // bound.
             ASSERT_EQ(::mkfifo((own / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(own / "fifo", f / "HacTPOUKU.ini");
         },
         "is a link"},
        {"empty folder",
         [](const auto &f, const auto &) { std::filesystem::create_directory(f / "HacTPOUKU.ini"); },
         "is a folder"},
        {"folder with files",
         [](const auto &f, const auto &) {
             std::filesystem::create_directory(f / "HacTPOUKU.ini");
             WriteBytes(f / "HacTPOUKU.ini" / "inside", {12, 0, 0, 0});
         },
         "is a folder"},
    };
    const std::filesystem::path config = folder.path() / "config";
    const std::filesystem::path own = folder.path() / "own"; // a private folder beside the settings'
    korvex::SetSettingsFolderForTesting(config);
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds both folders from nothing, with the private one at 0700, so one
        // case's leftovers cannot shape the next.
        std::filesystem::remove_all(config);
        std::filesystem::remove_all(own);
        std::filesystem::create_directory(config);
        std::filesystem::create_directory(own);
        ::chmod(own.c_str(), 0700);
        c.plant(config, own);
        // The snapshot covers the whole temporary folder, so it sees both the planted entry and
        // whatever it leads to.
        const std::string before = korvex::testing::Snapshot(folder.path());

        // The read runs in a forked child that is killed after 30 seconds. The child reports true
        // only if the read gave no setting.
        EXPECT_EQ(korvex::testing::EndsInTime([] { return korvex::ReadSliderPosition() == std::nullopt; }),
                  true)
            << "the read must end at once, with no setting";
        std::string told;
        try {
            korvex::WriteSliderPosition(8);
        } catch (const korvex::SettingsIoError &e) {
            told = e.what();
        }
        // For the FIFO, for example, the message is the full settings path, then "is a FIFO; the
        // setting is not written".
        EXPECT_EQ(told, (config / "HacTPOUKU.ini").string() + " " + c.told + "; the setting is not written");
        // Names, modes, inodes, link targets and bytes must all match, so even a replacement with
        // equal content fails.
        EXPECT_EQ(korvex::testing::Snapshot(folder.path()), before) << "nothing added, replaced or changed";
    }
}

// A file the user may read but not write keeps its record; the write says nothing, as for a folder
// that refuses writing.
TEST_F(SettingsFile, WriteEndsSilentlyWhereTheFileMayNotBeWritten) {
    WriteBytes(file(), {20, 0, 0, 0});
    ::chmod(file().c_str(), 0444);
    // The folder belongs to whoever writes, as an ordinary user's own (as root: "nobody").
    ::chmod(folder.path().c_str(), 0755);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }
    const std::string before = korvex::testing::Snapshot(folder.path());
    // The write must not throw. The snapshot check then shows that the record 20 stayed and that
    // no temporary remains.
    EXPECT_TRUE(korvex::testing::RunUnprivileged([] {
        try {
            korvex::WriteSliderPosition(8);
        } catch (...) {
            return false;
        }
        return true;
    })) << "no error";
    EXPECT_EQ(korvex::testing::Snapshot(folder.path()), before) << "nothing added, nothing replaced";
}

// A folder that is not the user's own is never written in nor read from: a link (the file would land
// where it leads), one open to others' writes (a shared sticky folder), or another user's.
TEST_F(SettingsFile, FolderThatIsNotTheUsersOwnIsNotWrittenIn) {
    const std::filesystem::path real = folder.path() / "real";
    const std::filesystem::path config = folder.path() / "config";
    // Each case shapes config as something other than a plain folder of the user's own.
    const RefusedCase cases[] = {
        {"link to a folder", [&](const auto &) { std::filesystem::create_symlink(real, config); }},
        {"open to others",
         [&](const auto &) {
             std::filesystem::create_directory(config);
             ::chmod(config.c_str(), 0777);
         }},
        {"shared and sticky",
         [&](const auto &) {
             std::filesystem::create_directory(config);
             ::chmod(config.c_str(), 01777);
         }},
        {"another user's",
         [&](const auto &) {
             std::filesystem::create_directory(config);
             ::chmod(config.c_str(), 0755);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
             }
         }},
    };
    korvex::SetSettingsFolderForTesting(config);
    for (const RefusedCase &c : cases) {
        // Giving a folder to uid 65534 needs root, so without it that case is skipped.
        if (std::string(c.name) == "another user's" && ::geteuid() != 0)
            continue; // only root can give a folder away
        SCOPED_TRACE(c.name);
        // Both folders are recreated for each case. In the link case, config then leads into the
        // empty real folder.
        std::filesystem::remove_all(config);
        std::filesystem::remove_all(real);
        std::filesystem::create_directory(real);
        c.setUp(folder.path());
        // The write must neither throw nor leave anything in real or config. Through the link,
        // config's emptiness is real's.
        EXPECT_NO_THROW(korvex::WriteSliderPosition(8));
        EXPECT_TRUE(std::filesystem::is_empty(real));
        EXPECT_TRUE(std::filesystem::is_empty(config));

        // A record planted by anyone in such a folder must not be taken as the setting.
        WriteBytes(config / "HacTPOUKU.ini", {12, 0, 0, 0}); // planted there by anyone
        EXPECT_EQ(korvex::ReadSliderPosition(), std::nullopt);
    }
}

} // namespace

namespace {

// The written file's mode is the user's umask's, never widened.
TEST_F(SettingsFile, WrittenFileKeepsTheUsersUmask) {
    // Each mask must give 0666 minus the masked bits: 077 gives 0600, 027 gives 0640, and 022
    // gives 0644.
    for (const auto &[mask, mode] : {std::pair<mode_t, unsigned>{077, 0600}, {027, 0640}, {022, 0644}}) {
        // The mask is restored right after the write, so the stat and later tests use the usual
        // mask.
        const mode_t old = ::umask(mask);
        korvex::WriteSliderPosition(3);
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        // Only the permission bits are compared; the file-type bits are masked off.
        EXPECT_EQ(st.st_mode & 0777, mode) << std::oct << mask;
    }
    EXPECT_EQ(korvex::ReadSliderPosition(), 3);
}

} // namespace
