#include "core/xdg_folders.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Sets or unsets one variable for the length of a scope, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
};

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

enum class Expect { Variable, UnderHome, UnderPasswdHome };

struct Case {
    const char *name;
    std::optional<std::string> home;     // nothing: unset
    std::optional<std::string> variable; // the folder's own XDG variable; nothing: unset
    Expect expect;
};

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
            const ScopedEnv home("HOME", c.home);
            const ScopedEnv variable(folder.variable, c.variable);
            std::filesystem::path expected;
            switch (c.expect) {
            case Expect::Variable:
                expected = *c.variable;
                break;
            case Expect::UnderHome:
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
        EXPECT_EQ(korvex::HomeFolder(), c.expected) << (c.home ? "'" + *c.home + "'" : "unset");
    }
}

} // namespace
