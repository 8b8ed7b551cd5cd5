// korvex-cli: the status check, the nick/number lookups and the watch list from a terminal.
// Arguments and output are UTF-8; the site speaks Windows-1251, converted here at the edge.
#include "core/cp1251.h"
#include "core/http_client.h"
#include "core/nick_lookup.h"
#include "core/online_list.h"
#include "core/site_addresses.h"
#include "core/status_check.h"
#include "core/watch_round.h"
#include "core/watch_schedule.h"
#include "store/history_store.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kExitNoResult = 1;
constexpr int kExitFetchFailed = 2;
constexpr int kExitStoreFailed = 3;
constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitInternal = 70; // EX_SOFTWARE

constexpr const char *kUsage =
    "Usage: korvex-cli COMMAND [OPTION...] ARGUMENT...\n"
    "\n"
    "Commands:\n"
    "  status NICK           what the member NICK is doing on the site now\n"
    "  status NICK NICK...   the same for several members in one round: a wall page\n"
    "                        for each and one on-line list for all; prints NICK<TAB>answer\n"
    "  id NICK               the account number of NICK\n"
    "  nick NUMBER           the nick of account NUMBER\n"
    "  watch NICK...         puts the members on the watch list, checks it round after round\n"
    "                        and prints a JSON line for each change of these members, whoever\n"
    "                        recorded it (first every member's state); one round an interval\n"
    "                        runs per history file, also with the window or another watch on it\n"
    "  history NICK          the kept changes of NICK, oldest first, as JSON lines\n"
    "  history --periods NICK  the on-line periods of NICK and the time it was not\n"
    "                        observed, {\"from\": ..., \"to\": ..., \"state\": ...}, where state\n"
    "                        is online or unobserved, oldest first\n"
    "\n"
    "Command options, after the command and before its arguments:\n"
    "  --json                status: one JSON object per line,\n"
    "                        {\"nick\": ..., \"state\": ..., \"activity\": ...}, where state is\n"
    "                        online, offline, blocked or unknown and activity is null\n"
    "                        unless online\n"
    "  --every SECONDS       watch: time between rounds, 60 to 3600 (from 1 for a site\n"
    "                        under localhost); up to 10% is added at random, and it doubles\n"
    "                        after each failed round, up to 30 minutes; default: the\n"
    "                        interval kept with the watch list (5 minutes)\n"
    "  --rounds N            watch: stop after N rounds; without it, watch runs until\n"
    "                        SIGINT or SIGTERM, which end it at once (a round in progress\n"
    "                        is dropped, nothing of it kept)\n"
    "\n"
    "Options:\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "History file: $XDG_DATA_HOME/korvex/history.sqlite3, or\n"
    "~/.local/share/korvex/history.sqlite3 when XDG_DATA_HOME is not set; the window\n"
    "\"Наблюдение\" keeps its watch list and history in the same file.\n"
    "\n"
    "Exit status: 0 answered (watch: ended by --rounds or a signal), 1 no result,\n"
    "2 the site could not be read (watch: its last round failed), 3 the history file\n"
    "could not be used, 64 bad usage.\n";

int usageError(const std::string &why) {
    std::fprintf(stderr, "korvex-cli: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// Answers come from the site: a control character in them (C0 but tab, DEL, C1) would reach the
// terminal as an escape sequence that retitles the window, erases lines or writes the clipboard.
// Each becomes "?"; keepLineBreaks keeps the line breaks of an error text.
std::string terminalSafe(std::string_view utf8, bool keepLineBreaks = false) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            out += '?'; // U+0080..U+009F
            ++i;
        } else if ((c < 0x20 && c != '\t' && !(keepLineBreaks && c == '\n')) || c == 0x7F) {
            out += '?';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// CR LF inside error texts becomes a plain line break on the terminal; other controls become "?".
std::string plainLineBreaks(std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.replace(at, 2, "\n");
    return terminalSafe(text, true);
}

// JSON lines are escaped already; plain lines go through terminalSafe first.
void printUtf8Line(const std::string &utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
}

void printLine(const korvex::PageText &cp1251) {
    printUtf8Line(terminalSafe(korvex::Cp1251ToUtf8(cp1251)));
}

// A JSON string of Windows-1251 bytes, written as UTF-8.
std::string jsonString(const korvex::PageText &cp1251) {
    std::string out = "\"";
    for (const char c : korvex::Cp1251ToUtf8(cp1251)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// {"time": ..., "nick": ..., "state": ..., "activity": ...}; time is left out when not given.
std::string jsonState(std::optional<korvex::UnixTime> time, const korvex::PageText &nick,
                      const korvex::NickState &state) {
    std::string line = "{";
    if (time)
        line += "\"time\": \"" + korvex::FormatUtc(*time) + "\", ";
    line += "\"nick\": " + jsonString(nick) + ", \"state\": \"" +
            std::string(korvex::StateName(state.state)) + "\", \"activity\": " +
            (state.state == korvex::WatchState::Online ? jsonString(korvex::WatchActivity(state.activity))
                                                       : "null") +
            "}";
    return line;
}

korvex::NickState stateOfAnswer(const korvex::StatusAnswer &answer) {
    switch (answer.outcome) {
    case korvex::StatusOutcome::Activity:
        return {korvex::WatchState::Online, answer.text};
    case korvex::StatusOutcome::Offline:
        return {korvex::WatchState::Offline, {}};
    case korvex::StatusOutcome::Blocked:
        return {korvex::WatchState::Blocked, {}};
    case korvex::StatusOutcome::NoSuchMember:
        break;
    }
    return {korvex::WatchState::Unknown, {}};
}

struct Command {
    std::string_view name;
    bool json = false;
    std::optional<long long> everySeconds;
    std::optional<long long> rounds;
    bool periods = false;
    std::vector<korvex::PageText> arguments; // Windows-1251
};

std::optional<long long> parseCount(std::string_view text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

// Told once: the next start finds the fresh file.
void tellIfSetAside(const korvex::HistoryStore &store) {
    if (store.setAsidePath())
        std::fprintf(stderr,
                     "korvex-cli: the history file could not be read; it was renamed to %s and a new one "
                     "was started\n",
                     store.setAsidePath()->c_str());
}

// The nicks once each, in the order first given.
std::vector<korvex::PageText> distinct(const std::vector<korvex::PageText> &nicks) {
    std::vector<korvex::PageText> out;
    for (const korvex::PageText &nick : nicks)
        if (std::find(out.begin(), out.end(), nick) == out.end())
            out.push_back(nick);
    return out;
}

int runStatus(const Command &cmd, korvex::HttpClient &client) {
    const korvex::Fetcher fetch = [&client](const std::string &address) {
        return korvex::FetchPage(client, address);
    };
    if (cmd.arguments.size() == 1) {
        const korvex::PageText nick = cmd.arguments.front();
        const korvex::StatusAnswer answer = korvex::CheckStatus(fetch, [&nick] { return nick; });
        if (cmd.json)
            printUtf8Line(jsonState(std::nullopt, nick, stateOfAnswer(answer)));
        else
            printLine(answer.text);
        return 0;
    }
    std::vector<korvex::WatchedMember> members;
    for (const korvex::PageText &nick : distinct(cmd.arguments))
        members.push_back({nick, {}, {}, false});
    const korvex::RoundResult round = korvex::RunWatchRound(fetch, members, {}, korvex::NowUtc());
    std::map<korvex::PageText, korvex::NickState> states;
    for (std::size_t i = 0; i < round.members.size(); ++i)
        states.emplace(round.members[i].nick, round.states[i]);
    for (const korvex::PageText &nick : cmd.arguments) {
        const korvex::NickState &state = states.at(nick);
        if (cmd.json)
            printUtf8Line(jsonState(std::nullopt, nick, state));
        else
            printUtf8Line(terminalSafe(korvex::Cp1251ToUtf8(nick)) + "\t" +
                          terminalSafe(korvex::Cp1251ToUtf8(korvex::StatusText(state))));
    }
    return 0;
}

std::string jsonPeriod(const korvex::WatchPeriod &period) {
    return "{\"from\": \"" + korvex::FormatUtc(period.from) + "\", \"to\": \"" +
           korvex::FormatUtc(period.to) + "\", \"state\": \"" +
           std::string(korvex::PeriodKindName(period.kind)) + "\"}";
}

int runHistory(const Command &cmd) {
    korvex::HistoryStore store;
    tellIfSetAside(store);
    const korvex::PageText &nick = cmd.arguments.front();
    const std::vector<korvex::HistoryRow> rows = store.History(nick);
    if (rows.empty()) {
        std::fprintf(stderr, "korvex-cli: no changes of this nick are kept\n");
        return kExitNoResult;
    }
    if (cmd.periods) {
        // From the first time the nick was watched until now, which is not observed after its last round.
        const std::vector<korvex::ObservedStretch> stretches = store.Stretches(nick);
        korvex::UnixTime from = rows.front().time;
        if (!stretches.empty())
            from = std::min(from, stretches.front().from);
        const korvex::UnixTime to = std::max(korvex::NowUtc(), from);
        for (const korvex::WatchPeriod &period : store.Periods(nick, from, to))
            printUtf8Line(jsonPeriod(period));
        return 0;
    }
    for (const korvex::HistoryRow &row : rows)
        printUtf8Line(jsonState(row.time, nick, row.state));
    return 0;
}

// A signal marks the stop and wakes both the wait between rounds and the thread that cancels a
// round in progress.
volatile std::sig_atomic_t stopRequested = 0;
int wakeWrite = -1;
int cancelWrite = -1;

void onStopSignal(int) {
    stopRequested = 1;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
    n = ::write(cancelWrite, &byte, 1);
}

// Waits delay, or less when a stop signal comes; tick runs about every second meanwhile.
void waitOrStop(std::chrono::milliseconds delay, int wakeRead, const std::function<void()> &tick) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stopRequested) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd fd{wakeRead, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (!stopRequested)
            tick();
    }
}

// Once a stop signal came, cancels the client's fetches until the watch has ended: a fetch that
// began just after one cancel is caught by the next.
class RoundCanceller {
  public:
    RoundCanceller(korvex::HttpClient &client, int signalRead) : client_(client), signalRead_(signalRead) {
        if (::pipe2(quit_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { run(); });
    }
    ~RoundCanceller() {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(quit_[1], &byte, 1);
        thread_.join();
        ::close(quit_[0]);
        ::close(quit_[1]);
    }
    RoundCanceller(const RoundCanceller &) = delete;
    RoundCanceller &operator=(const RoundCanceller &) = delete;

  private:
    void run() {
        pollfd fds[2] = {{signalRead_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        while (fds[1].revents == 0) {
            const bool stopping = stopRequested != 0;
            if (stopping)
                client_.Cancel();
            ::poll(fds, 2, stopping ? 50 : -1);
        }
    }

    korvex::HttpClient &client_;
    int signalRead_;
    int quit_[2] = {-1, -1};
    std::thread thread_;
};

int runWatch(const Command &cmd) {
    // Opened first: a file that cannot be used ends the watch before anything is asked.
    korvex::HistoryStore store;
    tellIfSetAside(store);
    const std::string host = korvex::Addresses().siteHost;
    const std::chrono::seconds interval = cmd.everySeconds
                                              ? std::chrono::seconds(*cmd.everySeconds)
                                              : std::chrono::seconds(store.Settings().intervalMinutes * 60);
    if (!korvex::WatchIntervalAllowed(interval, host))
        return usageError("--every must be " + std::to_string(korvex::MinWatchInterval(host).count()) +
                          " to " + std::to_string(korvex::kMaxWatchInterval.count()) +
                          " seconds for this site");
    const korvex::UnixTime intervalSeconds = interval.count();

    // On the file's list, the nicks are watched by whoever runs the file's round.
    const std::vector<korvex::PageText> nicks = distinct(cmd.arguments);
    for (const korvex::PageText &nick : nicks)
        store.AddNick(nick, korvex::NowUtc());

    int wakeFds[2];
    int cancelFds[2];
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(cancelFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    wakeWrite = wakeFds[1];
    cancelWrite = cancelFds[1];
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    korvex::HttpClient client(korvex::WatchClientSettings());
    const RoundCanceller canceller(client, cancelFds[0]);

    // What is printed comes from the file, whoever recorded it: first each nick's state as kept
    // (a nick without one waits for its first change), then every change of these nicks.
    std::map<korvex::PageText, korvex::NickState> printed;
    std::int64_t lastChange = 0;
    std::int64_t dataVersion = store.DataVersion();
    bool firstLook = true;
    const auto print = [&](korvex::UnixTime time, const korvex::PageText &nick,
                           const korvex::NickState &state) {
        const auto it = printed.find(nick);
        if (it != printed.end() && it->second == state)
            return;
        printed[nick] = state;
        printUtf8Line(jsonState(time, nick, state));
    };
    const auto report = [&] {
        if (firstLook) {
            firstLook = false;
            lastChange = store.LastChangeId();
            const std::map<korvex::PageText, korvex::NickState> states = store.LatestStates();
            const korvex::UnixTime time = store.LastRoundTime().value_or(korvex::NowUtc());
            for (const korvex::PageText &nick : nicks)
                if (const auto it = states.find(nick); it != states.end())
                    print(time, nick, it->second);
        } else {
            for (const korvex::StoredChange &change : store.ChangesSince(lastChange)) {
                lastChange = change.id;
                if (std::find(nicks.begin(), nicks.end(), change.nick) != nicks.end())
                    print(change.row.time, change.nick, change.row.state);
            }
        }
        std::fflush(stdout);
    };
    const auto lookForChanges = [&] {
        try {
            const std::int64_t version = store.DataVersion();
            if (version != dataVersion) {
                dataVersion = version;
                report();
            }
        } catch (const korvex::StoreError &) {
            // Busy for a moment: the next look tries again.
        }
    };

    korvex::WatchSchedule schedule(interval);
    bool lastFailed = false;
    for (long long done = 0; !stopRequested;) {
        std::chrono::milliseconds delay{};
        std::optional<korvex::UnixTime> claimed;
        // Ended during the round: nothing of it is kept, and the next watcher may take it at once.
        const auto abandon = [&store, &claimed] {
            try {
                if (claimed)
                    store.ReleaseRound(*claimed);
            } catch (const korvex::StoreError &) {
            }
            return 0;
        };
        try {
            const korvex::UnixTime now = korvex::NowUtc();
            // Another watcher of the file ran this interval's round: its states are ours.
            if (store.ClaimRound(now, intervalSeconds)) {
                claimed = now;
                const korvex::RoundResult round =
                    korvex::RunWatchRound(client, store.WatchList(), store.LatestStates(), now);
                if (stopRequested)
                    return abandon();
                store.RecordRound(round, intervalSeconds);
            }
            report();
            lastFailed = false;
            delay = schedule.AfterSuccess();
        } catch (const korvex::FetchCancelled &) {
            return abandon();
        } catch (const korvex::FetchError &e) {
            if (stopRequested)
                return abandon();
            const std::string text = plainLineBreaks(korvex::Cp1251ToUtf8(e.what()));
            std::fprintf(stderr, "korvex-cli: round failed: %s\n", text.c_str());
            lastFailed = true;
            delay = schedule.AfterFailure();
        }
        if (cmd.rounds && ++done >= *cmd.rounds)
            return lastFailed ? kExitFetchFailed : 0;
        waitOrStop(delay, wakeFds[0], lookForChanges);
    }
    return 0;
}

} // namespace

// The site host may be changed for tests only, and only to this machine: localhost, a name under
// .localhost, 127.0.0.0/8 or [::1], each with an optional port.
bool loopbackHost(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || host.substr(0, close + 1) != "[::1]")
            return false;
        name = host.substr(0, close + 1);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return false;
            port = host.substr(close + 2);
        }
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (name.size() < host.size()) { // a port was given: 1 to 65535
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
            return false;
    }
    if (name == "[::1]")
        return true;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "localhost" ||
        (lower.size() > 10 && lower.ends_with(".localhost") &&
         lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos))
        return true;
    // Four decimal parts, the first 127.
    int parts = 0;
    unsigned first = 0;
    for (std::size_t from = 0; from <= lower.size(); ++parts) {
        const std::size_t dot = std::min(lower.find('.', from), lower.size());
        const std::string_view part = std::string_view(lower).substr(from, dot - from);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
            value > 255)
            return false;
        if (parts == 0)
            first = value;
        from = dot + 1;
    }
    return parts == 4 && first == 127;
}

int main(int argc, char **argv) {
    Command cmd;
    std::optional<std::string> siteHost;
    bool haveCommand = false;
    std::vector<std::string_view> positional;
    // Options end at the first argument or at "--", so a nick that starts with "--" can be asked for.
    bool optionsEnded = false;
    const auto takeCommand = [&cmd, &haveCommand](std::string_view arg) {
        cmd.name = arg;
        haveCommand = true;
        if (arg != "status" && arg != "id" && arg != "nick" && arg != "watch" && arg != "history")
            return usageError("unknown command " + terminalSafe(arg));
        return 0;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnded || !positional.empty()) {
            if (haveCommand)
                positional.push_back(arg);
            else if (const int code = takeCommand(arg))
                return code;
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs("korvex-cli " KORVEX_VERSION "\n", stdout);
            return 0;
        }
        if (arg == "--site-host") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usageError("--site-host needs a host name");
            if (!loopbackHost(argv[i + 1]))
                return usageError("--site-host takes only a host on this machine (localhost, *.localhost, "
                                  "127.0.0.0/8, [::1])");
            siteHost = argv[++i];
            continue;
        }
        if (arg.starts_with("--")) {
            const bool known = arg == "--json" || arg == "--every" || arg == "--rounds" || arg == "--periods";
            if (!haveCommand || !known)
                return usageError("unknown option " + terminalSafe(arg));
            if (arg == "--periods") {
                if (cmd.name != "history")
                    return usageError("--periods goes with history only");
                cmd.periods = true;
                continue;
            }
            if (arg == "--json") {
                if (cmd.name != "status")
                    return usageError("--json goes with status only");
                cmd.json = true;
                continue;
            }
            if (cmd.name != "watch")
                return usageError(std::string(arg) + " goes with watch only");
            const std::optional<long long> value = i + 1 < argc ? parseCount(argv[i + 1]) : std::nullopt;
            if (!value)
                return usageError(std::string(arg) + " needs a whole number of at least 1");
            ++i;
            (arg == "--every" ? cmd.everySeconds : cmd.rounds) = value;
            continue;
        }
        if (!haveCommand) {
            if (const int code = takeCommand(arg))
                return code;
            continue;
        }
        positional.push_back(arg);
    }
    if (!haveCommand)
        return usageError("no command given");
    const bool several = cmd.name == "status" || cmd.name == "watch";
    if (positional.empty())
        return usageError(several ? "the command needs at least one nick"
                                  : "a command takes exactly one argument");
    if (!several && positional.size() != 1)
        return usageError("a command takes exactly one argument");
    // The window's buttons stay disabled while their field is empty; an empty argument is refused alike.
    for (const std::string_view arg : positional) {
        if (arg.empty())
            return usageError("the argument is empty");
        cmd.arguments.push_back(korvex::Utf8ToCp1251(arg));
    }

    if (siteHost) {
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = korvex::Utf8ToCp1251(*siteHost);
        korvex::SetAddressesForTesting(settings);
    }

    try {
        if (cmd.name == "watch")
            return runWatch(cmd);
        if (cmd.name == "history")
            return runHistory(cmd);
        korvex::HttpClient client;
        if (cmd.name == "status")
            return runStatus(cmd, client);

        const korvex::Fetcher fetch = [&client](const std::string &address) {
            return korvex::FetchPage(client, address);
        };
        const korvex::PageText input = cmd.arguments.front();
        const korvex::TextSource source = [&input] { return input; };
        const std::optional<korvex::PageText> result = cmd.name == "id"
                                                           ? korvex::LookupNumberByNick(fetch, source)
                                                           : korvex::LookupNickByNumber(fetch, source);
        if (!result) {
            std::fprintf(stderr, "korvex-cli: %s\n",
                         cmd.name == "id" ? "no account number found for this nick"
                                          : "no nick found for this account number");
            return kExitNoResult;
        }
        printLine(*result);
        return 0;
    } catch (const korvex::FetchError &e) {
        const std::string text = plainLineBreaks(korvex::Cp1251ToUtf8(e.what()));
        std::fprintf(stderr, "korvex-cli: %s\n", text.c_str());
        return kExitFetchFailed;
    } catch (const korvex::StoreError &e) {
        std::fprintf(stderr, "korvex-cli: %s\n", e.what());
        return kExitStoreFailed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvex-cli: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
