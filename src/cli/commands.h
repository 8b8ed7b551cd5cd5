#pragma once
// korvex-cli's commands: one row each, which drives the option parsing, the argument checks, --help
// and the dispatch.
#include "core/http/client.h"
#include "core/site_addresses.h"
#include "core/watch_round.h"
#include "store/history_store.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::cli {

inline constexpr int kExitNoResult = 1;
inline constexpr int kExitFetchFailed = 2;
inline constexpr int kExitStoreFailed = 3;
inline constexpr int kExitUsage = 64;    // EX_USAGE
inline constexpr int kExitInternal = 70; // EX_SOFTWARE

/// One command as given on the command line, checked.
struct Invocation {
    std::string_view name;
    bool json = false;
    std::optional<long long> everySeconds;
    std::optional<long long> rounds;
    bool periods = false;
    bool usual = false;
    std::vector<PageText> arguments; // Windows-1251
    std::optional<std::string> siteHost;
};

/// An option a command takes, between the command and its arguments.
struct CommandOption {
    std::string_view name;
    bool Invocation::*flag = nullptr;                      // set by the option alone, or
    std::optional<long long> Invocation::*count = nullptr; // a whole number of at least 1 after it
    std::string_view help;   // its lines under "Command options", empty when the command's lines tell it
    std::string_view helpRu; // the same in Russian
};

/// A row of the command table.
struct Command {
    std::string_view name;
    bool severalArguments = false; // at least one, else exactly one
    std::vector<CommandOption> options;
    std::string_view help;   // its lines under "Commands:"
    std::string_view helpRu; // the same in Russian, under "Команды:"
    int (*run)(const Invocation &) = nullptr;
};

/// The table, in the order --help lists it.
const std::vector<Command> &Commands();

/// The text of --help, built from the table, in the user's language (cli/texts.h).
std::string UsageText();
std::string UsageText(bool russian);

/// "korvex-cli: WHY" and "Try 'korvex-cli --help'.", as bad usage writes them to stderr, in the user's
/// language.
std::string UsageErrorText(std::string_view why);

/// Writes UsageErrorText(why) to stderr; returns kExitUsage.
int UsageError(std::string_view why);

/// What the arguments ask for: a command to run, or an answer given at once (help, version, bad usage).
struct ParseResult {
    std::optional<Invocation> invocation;
    int exitCode = 0;
    std::string out; // for stdout
    std::string err; // for stderr
};

/// Reads the arguments after the program name. Options end at the first argument or at "--".
ParseResult ParseArguments(std::span<const std::string_view> args);

/// Runs the command; errors of the site and of the history file become their exit status and text.
int RunCommand(const Invocation &invocation);

// The commands, each in its own file.
int RunStatus(const Invocation &invocation);
int RunId(const Invocation &invocation);
int RunNick(const Invocation &invocation);
int RunWatch(const Invocation &invocation);
int RunHistory(const Invocation &invocation);

/// The client of status, id and nick: bounded waits and, through DeadlineFetcher, one deadline for
/// all of a command's fetches, so that no site can keep a command from ending (exit 2, "Read Timeout").
http::HttpSettings CommandClientSettings();

/// Why interval does not do for watch on host, or nothing when it does.
std::optional<std::string> WatchIntervalError(std::chrono::seconds interval, std::string_view host);

// Shared by several commands.

/// The nicks once each, in the order first given.
std::vector<PageText> Distinct(const std::vector<PageText> &nicks);

/// Tells on stderr that an unreadable history file was put aside (the next start finds the fresh one),
/// and the file's notices (how much was carried over, room an upgrade needs), each once.
void TellIfSetAside(HistoryStore &store);

} // namespace korvex::cli
