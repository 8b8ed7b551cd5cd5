/*
 * Tests how the autostart entry is written, replaced and removed inside a temporary folder, which
 * the fixture installs as the autostart folder before each test and clears afterwards. Entries are
 * read back with small parsers: EntryKeys splits the single [Desktop Entry] group into keys, and
 * ProgramOfExec undoes the three layers of escaping a launcher applies to Exec, so the result can
 * be compared with the path that was passed in. Further cases check where the folder lies by the
 * environment, the error text when writing fails, and that a folder or entry which is not a plain
 * file of the user's own is left exactly as it was.
 */
#include "support/temp_folder.h"
#include "system/autostart.h"
#include "system/planted.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadText(const std::filesystem::path &path) {
    // Binary mode, so the escapes and UTF-8 bytes of the entry reach the parsers unchanged.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keys of the [Desktop Entry] group, values still escaped as stored.
std::map<std::string, std::string> EntryKeys(const std::string &text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    // The first line must be the group header; every later line must be key=value, with no blank
    // or comment lines allowed.
    std::getline(in, line);
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(in, line)) {
        // Splits at the first '=', so Exec="a=b" gives key Exec and value "a=b".
        const auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        if (eq != std::string::npos) {
            // emplace returns false for a key already present, so a key written twice fails the
            // test instead of silently keeping its first value.
            EXPECT_TRUE(keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "repeated " << line;
        }
    }
    return keys;
}

// What a launcher makes of an Exec value holding one quoted program path: the string-value escapes
// first, then the argument quoting, then %% for a literal percent sign.
std::string ProgramOfExec(const std::string &value) {
    // First layer: the string-value escapes \s, \n, \t, \r and \\; a backslash at the very end is
    // kept as it is. For example My\sPrograms becomes My Programs.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const char next = value[++i];
        unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        // Any other escaped character is kept but flagged, so an escape the writer has no reason
        // to produce fails the test.
        if (next != 's' && next != 'n' && next != 't' && next != 'r' && next != '\\')
            ADD_FAILURE() << "unknown string escape \\" << next;
    }
    // Second layer: the whole value must be one double-quoted argument; anything else fails and
    // yields an empty program, which equals none of the expected paths.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
        ADD_FAILURE() << "not one quoted argument: " << unescaped;
        return {};
    }
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        char ch = unescaped[i];
        if (ch == '\\') {
            ch = unescaped[++i];
            if (ch != '"' && ch != '`' && ch != '$' && ch != '\\')
                ADD_FAILURE() << "bad quoting escape \\" << ch;
        } else if (ch == '"' || ch == '`' || ch == '$') {
            ADD_FAILURE() << "unescaped " << ch << " inside quotes";
        }
        unquoted += ch;
    }
    std::string program;
    // Third layer: %% stands for one percent sign, while a lone % would be read by a launcher as a
    // field code; 100%%/%%u becomes 100%/%u.
    for (std::size_t i = 0; i < unquoted.size(); ++i) {
        program += unquoted[i];
        if (unquoted[i] == '%') {
            EXPECT_TRUE(i + 1 < unquoted.size() && unquoted[i + 1] == '%') << "lone % is a field code";
            ++i;
        }
    }
    return program;
}

// Points the autostart folder at a subfolder of a fresh temporary folder, not created here, and
// sets the override back to an empty path after each test, so no test touches the user's real
// folder.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override { korvex::SetAutostartFolderForTesting(folder.path() / "autostart"); }
    void TearDown() override { korvex::SetAutostartFolderForTesting({}); }
    // The one file every test expects the entry in.
    std::filesystem::path entry() const { return folder.path() / "autostart" / "korvex-ZF.desktop"; }

    korvex::testing::TempFolder folder;
};

// Checks XDG_CONFIG_HOME first, then HOME with XDG_CONFIG_HOME unset, and restores each variable
// or unsets it if it was absent, so later tests see the environment unchanged.
TEST(AutostartFolder, FollowsXdgConfigHomeElseHome) {
    const char *oldConfig = std::getenv("XDG_CONFIG_HOME");
    const char *oldHome = std::getenv("HOME");
    // Copied into strings because the pointers getenv returned may no longer be valid after the
    // setenv calls below.
    const std::string savedConfig = oldConfig ? oldConfig : "", savedHome = oldHome ? oldHome : "";

    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(korvex::AutostartEntryPath(), "/somewhere/config/autostart/korvex-ZF.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    // Without XDG_CONFIG_HOME the path falls back to HOME plus .config.
    EXPECT_EQ(korvex::AutostartEntryPath(), "/home/someone/.config/autostart/korvex-ZF.desktop");

    oldConfig ? ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(Autostart, EntryStartsTheProgramAtLogin) {
    korvex::AddAutostartEntry("/opt/korvex/bin/korvex");
    const auto keys = EntryKeys(ReadText(entry()));
    EXPECT_EQ(keys.at("Type"), "Application");
    EXPECT_EQ(keys.at("Name"), "Korvex. Зарфель");
    // A path without special characters needs nothing but the surrounding quotes.
    EXPECT_EQ(keys.at("Exec"), "\"/opt/korvex/bin/korvex\"");
    EXPECT_EQ(keys.at("X-GNOME-Autostart-enabled"), "true");
}

TEST_F(Autostart, AddingTwiceLeavesOneEntryWithTheCurrentPath) {
    korvex::AddAutostartEntry("/old/place/korvex");
    korvex::AddAutostartEntry("/new/place/korvex");
    const auto keys = EntryKeys(ReadText(entry()));
    EXPECT_EQ(ProgramOfExec(keys.at("Exec")), "/new/place/korvex");
    std::vector<std::filesystem::path> files;
    for (const auto &f : std::filesystem::directory_iterator(entry().parent_path()))
        files.push_back(f.path());
    // The listing must hold only the entry, so the second add overwrote the first and left no
    // temporary or backup file beside it.
    EXPECT_EQ(files, std::vector<std::filesystem::path>{entry()});
}

// Each path holds characters one of the three escape layers must handle: space, quote, dollar,
// percent, backslash, backtick, newline, tab and non-ASCII letters.
TEST_F(Autostart, AwkwardPathsSurviveTheQuoting) {
    const std::string paths[] = {
        "/home/u/My Programs/korvex",
        "/home/u/a\"b/korvex",
        "/home/u/$HOME/korvex",
        "/home/u/100%/%u/korvex",
        "/home/u/back\\slash\\\\/korvex",
        "/home/u/`tick`/korvex",
        "/home/u/new\nline\tand tab/korvex",
        "/home/u/Программы/корвекс",
    };
    // The folder is not cleared between paths, so each add also replaces the previous entry.
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        korvex::AddAutostartEntry(path);
        const std::string text = ReadText(entry());
        const auto keys = EntryKeys(text);
        // Four keys, as in the plain entry: a newline leaking unescaped from the path would split
        // a line and break the count or trip EntryKeys.
        EXPECT_EQ(keys.size(), 4u);
        EXPECT_EQ(ProgramOfExec(keys.at("Exec")), path);
    }
}

TEST_F(Autostart, RemovingWhenMissingIsSilent) {
    // Removing must stay quiet both before any add and after the entry is already gone.
    EXPECT_NO_THROW(korvex::RemoveAutostartEntry());
    EXPECT_FALSE(std::filesystem::exists(entry()));
    korvex::AddAutostartEntry("/opt/korvex");
    korvex::RemoveAutostartEntry();
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_NO_THROW(korvex::RemoveAutostartEntry());
}

TEST_F(Autostart, FolderRefusingWritesThrowsTheSetDataError) {
    // A plain file where the folder belongs, so neither the folder nor the entry can be created.
    std::ofstream(folder.path() / "autostart").put('x'); // a file where the folder belongs
    try {
        korvex::AddAutostartEntry("/opt/korvex");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Failed to set data for 'korvex-ZF'");
    }

    std::filesystem::remove(folder.path() / "autostart");
    std::filesystem::create_directory(folder.path() / "autostart");
    // The temporary folder is opened to all so the unprivileged child can reach autostart, which
    // others may enter and read but not write.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
    std::filesystem::permissions(folder.path() / "autostart", std::filesystem::perms::owner_all |
                                                                  std::filesystem::perms::others_read |
                                                                  std::filesystem::perms::others_exec);
    // As root the add runs in a child dropped to nobody, since root ignores permission bits; the
    // check passes only on the expected exception text.
    EXPECT_TRUE(korvex::testing::RunUnprivileged([] {
        try {
            korvex::AddAutostartEntry("/opt/korvex");
        } catch (const std::runtime_error &e) {
            return std::string(e.what()) == "Failed to set data for 'korvex-ZF'";
        }
        return false;
    }));
    // The refused add must leave nothing behind, not even a partial file.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "autostart"));
}

// An autostart folder that is a link, open to others' writes or another user's gets no entry, and
// an entry found through a link is not removed: what the session starts is decided in the user's
// own folder alone.
TEST_F(Autostart, FolderThatIsNotTheUsersOwnGetsNoEntry) {
    const std::filesystem::path folderOfEntry = folder.path() / "autostart";
    const std::filesystem::path real = folder.path() / "real";
    struct Case {
        const char *name;
        // Set for the case that needs chown to another user, which only root may do.
        bool onlyAsRoot;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"link to a folder", false, [&] { std::filesystem::create_symlink(real, folderOfEntry); }},
        {"open to others", false,
         [&] {
             std::filesystem::create_directory(folderOfEntry);
             ::chmod(folderOfEntry.c_str(), 01777);
         }},
        {"another user's", true,
         [&] {
             std::filesystem::create_directory(folderOfEntry);
             ::chmod(folderOfEntry.c_str(), 0755);
             // The same user and group RunUnprivileged switches to, so the folder belongs to
             // someone other than the test.
             ASSERT_EQ(::chown(folderOfEntry.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case &c : cases) {
        if (c.onlyAsRoot && ::geteuid() != 0)
            continue;
        SCOPED_TRACE(c.name);
        // Each case starts over: the autostart path is removed and real recreated empty, since a
        // link left by the previous case would change what the next one sees.
        std::filesystem::remove_all(folderOfEntry);
        std::filesystem::remove_all(real);
        std::filesystem::create_directory(real);
        c.setUp();
        try {
            korvex::AddAutostartEntry("/opt/korvex");
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Failed to set data for 'korvex-ZF'");
        }
        // real must stay empty, so nothing was written through the link; for the link case
        // folderOfEntry lists the same folder.
        EXPECT_TRUE(std::filesystem::is_empty(real));
        EXPECT_TRUE(std::filesystem::is_empty(folderOfEntry));

        // An entry the test placed itself; removing must leave it, because removal refuses the
        // same folders adding does.
        std::ofstream(folderOfEntry / "korvex-ZF.desktop") << "[Desktop Entry]\n";
        korvex::RemoveAutostartEntry();
        EXPECT_TRUE(std::filesystem::exists(folderOfEntry / "korvex-ZF.desktop"));
    }
}

// A link, a FIFO or a folder where the entry belongs is neither written through nor replaced: the add
// ends at once with its failure text, and everything stays as it was (a link's target keeps its bytes
// and its private mode).
TEST_F(Autostart, SomethingOtherThanAFileInTheEntrysPlaceIsLeftAlone) {
    struct Case {
        const char *name;
        // plant gets the autostart folder and the private folder own (mode 0700) that holds the
        // link targets.
        std::function<void(const std::filesystem::path &autostart, const std::filesystem::path &own)> plant;
    };
    const Case cases[] = {
        {"link to a private file of the test's own",
         [](const auto &a, const auto &own) {
             std::ofstream(own / "real.desktop") << "[Desktop Entry]\nExec=/the/tests/own\n";
             ::chmod((own / "real.desktop").c_str(), 0600);
             std::filesystem::create_symlink(own / "real.desktop", a / "korvex-ZF.desktop");
         }},
        {"dangling link",
         [](const auto &a, const auto &own) {
             std::filesystem::create_symlink(own / "missing.desktop", a / "korvex-ZF.desktop");
         }},
        {"link to a folder",
         [](const auto &a, const auto &own) {
             std::filesystem::create_symlink(own, a / "korvex-ZF.desktop");
         }},
        {"FIFO", [](const auto &a,
                    const auto &) { ASSERT_EQ(::mkfifo((a / "korvex-ZF.desktop").c_str(), 0600), 0); }},
        {"folder",
         [](const auto &a, const auto &) {
             std::filesystem::create_directory(a / "korvex-ZF.desktop");
             std::ofstream(a / "korvex-ZF.desktop" / "inside") << "x";
         }},
    };
    const std::filesystem::path autostart = folder.path() / "autostart";
    const std::filesystem::path own = folder.path() / "own";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(autostart);
        std::filesystem::remove_all(own);
        std::filesystem::create_directory(autostart);
        std::filesystem::create_directory(own);
        ::chmod(own.c_str(), 0700);
        c.plant(autostart, own);
        // Taken over the whole temporary folder, so a change to own or to a link target is caught
        // as well as one in autostart.
        const std::string before = korvex::testing::Snapshot(folder.path());

        // Opening a FIFO for writing blocks until a reader appears, so the add runs through
        // EndsInTime and must both come back and throw the expected text.
        EXPECT_EQ(korvex::testing::EndsInTime([] {
                      try {
                          korvex::AddAutostartEntry("/opt/korvex");
                      } catch (const std::runtime_error &e) {
                          return std::string(e.what()) == "Failed to set data for 'korvex-ZF'";
                      }
                      return false;
                  }),
                  true)
            << "the add must end at once with its failure";
        EXPECT_EQ(korvex::testing::Snapshot(folder.path()), before) << "nothing added, replaced or changed";
    }
}

} // namespace
