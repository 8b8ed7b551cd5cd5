/*
 * Checks how the config, data and cache folders and the home folder are worked out from the
 * environment. Each folder takes its own XDG variable when it is absolute, otherwise a fixed path
 * under an absolute HOME, otherwise the same path under the user's passwd home. It also checks the
 * trust verdicts that TrustOfFolder and OpenOwnFolderAt give for folders of different modes, kinds
 * and owners. Every change to the environment goes through ScopedEnv, so each case starts from the
 * environment the process had.
 */
#include "core/xdg_folders.h"
#include "support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or unsets one variable for the length of a scope, then puts back what was there.
class ScopedEnv {
  public:
    // The old value is copied into a string before setenv runs, because a later setenv may
    // invalidate the pointer getenv returned.
    ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // A variable that was unset is unset again rather than set to "", so the empty and unset cases
    // stay distinct.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    // Copies are deleted so that one saved value is never restored twice.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; here it is always a literal
    // or a kFolders entry.
    const char *name_;
    std::optional<std::string> old_;
};

// Gives an empty path when the real user has no passwd entry or its home is missing or relative: a
// pw_dir of "someone" gives "".
std::filesystem::path PasswdHome() {
    const passwd *pw = ::getpwuid(::getuid());
    return pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/' ? pw->pw_dir : "";
}

struct Folder {
    const char *variable;
    std::filesystem::path (*function)();
    const char *underHome;
};

constexpr Folder kFolders[] = {
    {"XDG_CONFIG_HOME", korvex::ConfigHome, ".config"},
    {"XDG_DATA_HOME", korvex::DataHome, ".local/share"},
    {"XDG_CACHE_HOME", korvex::CacheHome, ".cache"},
};

// Picks which formula below builds the expected path.
enum class Expect { Variable, UnderHome, UnderPasswdHome };

struct Case {
    const char *name;
    std::optional<std::string> home;     // nothing: unset
    std::optional<std::string> variable; // the folder's own XDG variable; nothing: unset
    Expect expect;
};

// Runs each of the nine cases for each of the three folders, 27 checks in all.
TEST(XdgFolders, AbsoluteVariableElseHomeElsePasswdEntry) {
    const Case cases[] = {
        {"absolute variable", "/home/someone", "/elsewhere/x", Expect::Variable},
        {"unset variable", "/home/someone", std::nullopt, Expect::UnderHome},
        {"empty variable", "/home/someone", "", Expect::UnderHome},
        {"relative variable ignored", "/home/someone", "relative/x", Expect::UnderHome},
        {"dot-relative variable ignored", "/home/someone", "./x", Expect::UnderHome},
        {"absolute variable, no HOME", std::nullopt, "/elsewhere/x", Expect::Variable},
        {"no HOME", std::nullopt, std::nullopt, Expect::UnderPasswdHome},
        {"empty HOME", "", std::nullopt, Expect::UnderPasswdHome},
        {"relative HOME ignored", "someone", "relative/x", Expect::UnderPasswdHome},
    };
    for (const Folder &folder : kFolders)
        for (const Case &c : cases) {
            // HOME is set first and restored last, and both variables are in place before the
            // function is called. At the end of each pass both are put back.
            const ScopedEnv home("HOME", c.home);
            const ScopedEnv variable(folder.variable, c.variable);
            std::filesystem::path expected;
            switch (c.expect) {
            case Expect::Variable:
                expected = *c.variable;
                break;
            case Expect::UnderHome:
                // "/home/someone" with ".local/share" gives "/home/someone/.local/share".
                expected = std::filesystem::path(*c.home) / folder.underHome;
                break;
            case Expect::UnderPasswdHome:
                // Without a passwd entry there is no home at all, and nothing to put a folder in.
                expected = PasswdHome().empty() ? "" : PasswdHome() / folder.underHome;
                break;
            }
            EXPECT_EQ(folder.function(), expected) << folder.variable << ": " << c.name;
        }
}

TEST(XdgFolders, HomeFolderIsAbsoluteHomeElsePasswdEntry) {
    const struct {
        std::optional<std::string> home;
        std::filesystem::path expected;
    } cases[] = {
        {"/home/someone", "/home/someone"},
        {std::nullopt, PasswdHome()},
        {"", PasswdHome()},
        {"someone", PasswdHome()},
    };
    for (const auto &c : cases) {
        const ScopedEnv home("HOME", c.home);
        // The empty HOME is printed as '' so that it is not mistaken for an unset HOME.
        EXPECT_EQ(korvex::HomeFolder(), c.expected) << (c.home ? "'" + *c.home + "'" : "unset");
    }
}

} // namespace

namespace {

// A folder for the user's own files: a real folder of the user's that no one else may write in.
TEST(XdgFolders, TrustOfAFolderForTheUsersOwnFiles) {
    using korvex::FolderTrust;
    // Every case rebuilds the entry f inside the temporary folder.
    const korvex::testing::TempFolder temp;
    const std::filesystem::path f = temp.path() / "f";
    struct TrustCase {
        const char *name;
        std::function<void()> make;
        FolderTrust expected;
        // Handing the folder to another uid needs root, so that case is skipped for other users.
        bool onlyAsRoot = false;
    };
    const TrustCase cases[] = {
        {"private", [&] { std::filesystem::create_directory(f); }, FolderTrust::Own},
        {"readable by all", [&] { std::filesystem::create_directory(f), ::chmod(f.c_str(), 0755); },
         FolderTrust::Own},
        {"writable by the group", [&] { std::filesystem::create_directory(f), ::chmod(f.c_str(), 0770); },
         FolderTrust::OthersMayWrite},
        {"sticky and open to all", [&] { std::filesystem::create_directory(f), ::chmod(f.c_str(), 01777); },
         FolderTrust::OthersMayWrite},
        {"missing", [] {}, FolderTrust::Missing},
        {"a file", [&] { std::ofstream{f}; }, FolderTrust::NotAFolder},
        {"link to a private folder", [&] { std::filesystem::create_symlink(temp.path(), f); },
         FolderTrust::Link},
        {"another user's",
         [&] { std::filesystem::create_directory(f), static_cast<void>(::chown(f.c_str(), 65534, 65534)); },
         FolderTrust::OthersOwnIt, true},
    };
    for (const TrustCase &c : cases) {
        if (c.onlyAsRoot && ::geteuid() != 0)
            continue;
        // Clears whatever the previous case left at f, whether a folder, a file or a link.
        std::filesystem::remove_all(f);
        c.make();
        EXPECT_EQ(korvex::TrustOfFolder(f), c.expected) << c.name;

        // Opened in its parent's descriptor, the folder gets the same verdict, and a descriptor only
        // when it is the user's own.
        const int parent = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Starts at Own, so a case expecting any other verdict passes only if the call writes its
        // verdict.
        FolderTrust opened = FolderTrust::Own;
        const int fd = korvex::OpenOwnFolderAt(parent, "f", opened);
        EXPECT_EQ(opened, c.expected) << c.name;
        // A descriptor must come back exactly when the verdict is Own.
        EXPECT_EQ(fd >= 0, c.expected == FolderTrust::Own) << c.name;
        if (fd >= 0) {
            struct stat held {
            }, named{};
            ::fstat(fd, &held);
            ::stat(f.c_str(), &named);
            // Equal inode numbers show that the descriptor holds the folder named f.
            EXPECT_EQ(held.st_ino, named.st_ino) << c.name;
            ::close(fd);
        }
        ::close(parent);
    }
}

} // namespace
