// watch NICK...: rounds on the history file's watch list until --rounds or a stop signal.
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "core/cp1251.h"
#include "core/http/client.h"
#include "core/watch_policy.h"
#include "core/watch_schedule.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvex::cli {

using http::FetchCancelled;
using http::FetchError;
using http::HttpClient;

namespace {

// A stop signal (SIGINT, SIGTERM) runs no handler: it is blocked in every thread and read from a
// signalfd by the canceller's thread, which marks the stop, wakes the wait between rounds and cancels a
// round in progress. No code is interrupted at an arbitrary point, and a sanitizer's runtime, which
// delays handlers to a point of its own, has nothing to delay. The flag is read on both threads.
std::atomic<bool> stopRequested{false};

struct StopSignals {
    int signals = -1; // the signalfd
    int wakeRead = -1;
    int wakeWrite = -1;
};

// First of all, before any thread is started (each takes the mask of its creator): a stop during the
// start (a long list, a busy file) ends with exit 0 too, not with the signal's default.
StopSignals blockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0)
        throw std::runtime_error("cannot block the stop signals");
    StopSignals result;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    result.wakeRead = wake[0];
    result.wakeWrite = wake[1];
    result.signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (result.signals < 0)
        throw std::runtime_error("signalfd failed");
    return result;
}

// Empties a non-blocking pipe or the signalfd (whose reads take whole 128-byte records), so that a
// poll on it waits again.
void drain(int fd) {
    alignas(8) char bytes[4 * 128];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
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
        if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) > 0)
            drain(wakeRead);
        if (!stopRequested)
            tick();
    }
}

// Reads the stop signals; once one came, cancels the client's fetches until the watch has ended: a
// fetch that began just after one cancel is caught by the next.
class RoundCanceller {
  public:
    RoundCanceller(HttpClient &client, const StopSignals &signals) : client_(client), signals_(signals) {
        if (::pipe2(quit_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { run(); }); // with the stop signals blocked, as its creator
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
        pollfd fds[2] = {{signals_.signals, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        std::optional<std::chrono::steady_clock::time_point> stopSeen;
        while (fds[1].revents == 0) {
            if (stopRequested) {
                const auto now = std::chrono::steady_clock::now();
                if (!stopSeen) {
                    stopSeen = now;
                    // A wait for a busy file ends at once, and the watch closes the file on its way out.
                    store::HistoryFile::GiveUpWaiting();
                }
                // Still not out (a long read of the file): end without it, and without the marker that
                // would tell the next open of an end without closing. What a round had begun to write
                // is not committed, and SQLite drops it.
                if (now - *stopSeen >= kStopGrace) {
                    store::HistoryFile::RemoveMarkersBeforeExit();
                    ::_exit(0);
                }
                client_.Cancel();
            }
            if (::poll(fds, 2, stopSeen ? 50 : -1) > 0 && (fds[0].revents & POLLIN) != 0) {
                drain(signals_.signals);
                if (!stopRequested.exchange(true)) {
                    const char byte = 1;
                    [[maybe_unused]] const ssize_t n = ::write(signals_.wakeWrite, &byte, 1);
                }
            }
        }
    }

    static constexpr std::chrono::milliseconds kStopGrace{900};

    HttpClient &client_;
    StopSignals signals_;
    int quit_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace

std::optional<std::string> WatchIntervalError(std::chrono::seconds interval, std::string_view host) {
    if (WatchIntervalAllowed(interval, host))
        return std::nullopt;
    return "--every must be " + std::to_string(MinWatchInterval(host).count()) + " to " +
           std::to_string(kMaxWatchInterval.count()) + " seconds for this site";
}

namespace {

int Watch(const Invocation &cmd, const StopSignals &signals, HttpClient &client) {
    // Opened first: a file that cannot be used ends the watch before anything is asked.
    HistoryStore store;
    if (stopRequested)
        return 0;
    TellIfSetAside(store);
    // A file found corrupt during the watch is put aside and the watch goes on in the fresh one, with
    // what could be carried over; a few in one run mean something else is wrong, and end it.
    int setAsides = 0;
    std::function<void()> afterSetAside;
    const auto setAside = [&](const StoreError &error) {
        if (setAsides >= 3 || !store.SetAsideIfUnreadable(error))
            return false;
        ++setAsides;
        TellIfSetAside(store);
        if (afterSetAside)
            afterSetAside();
        return true;
    };
    const auto withSetAside = [&](const auto &job) {
        try {
            return job();
        } catch (const StoreError &error) {
            if (!setAside(error))
                throw;
        }
        return job();
    };
    const std::string host = Addresses().siteHost;
    const std::chrono::seconds interval =
        cmd.everySeconds
            ? std::chrono::seconds(*cmd.everySeconds)
            : std::chrono::seconds(withSetAside([&] { return store.Settings().intervalMinutes; }) * 60);
    if (const std::optional<std::string> error = WatchIntervalError(interval, host))
        return UsageError(*error);
    const UnixTime intervalSeconds = interval.count();

    const std::vector<PageText> nicks = Distinct(cmd.arguments);
    // What is printed comes from the file, whoever recorded it: first each nick's state as kept
    // (a nick without one waits for its first change), then every change of these nicks.
    std::map<PageText, NickState> printed;
    std::int64_t lastChange = 0;
    std::int64_t dataVersion = 0;
    bool firstLook = true;
    // The fresh file may have lost some of the list: the nicks go on it again, and its changes are new.
    afterSetAside = [&] {
        for (const PageText &nick : nicks)
            store.AddNick(nick, NowUtc());
        lastChange = store.LastChangeId();
        dataVersion = store.DataVersion();
    };
    // On the file's list, the nicks are watched by whoever runs the file's round.
    for (const PageText &nick : nicks) {
        if (stopRequested)
            return 0;
        withSetAside([&] { return store.AddNick(nick, NowUtc()); });
    }
    dataVersion = withSetAside([&] { return store.DataVersion(); });
    const auto print = [&](UnixTime time, const PageText &nick, const NickState &state) {
        const auto it = printed.find(nick);
        if (it != printed.end() && it->second == state)
            return;
        printed[nick] = state;
        PrintUtf8Line(JsonState(time, nick, state));
    };
    const auto report = [&] {
        if (firstLook) {
            firstLook = false;
            lastChange = store.LastChangeId();
            const std::map<PageText, NickState> states = store.LatestStates();
            const UnixTime time = store.LastRoundTime().value_or(NowUtc());
            for (const PageText &nick : nicks)
                if (const auto it = states.find(nick); it != states.end())
                    print(time, nick, it->second);
        } else {
            for (const StoredChange &change : store.ChangesSince(lastChange)) {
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
        } catch (const StoreError &error) {
            // Busy for a moment: the next look tries again.
            if (error.unreadable() && !setAside(error))
                throw;
        }
    };

    // Nicks the first look found no state for: their walls are fetched once, as an add does, and a round
    // another watcher stores within an interval tells the rest; the watch prints them before it waits.
    bool missingLookedFor = false;
    const auto missing = [&] {
        std::vector<PageText> left;
        for (const PageText &nick : nicks)
            if (!printed.contains(nick))
                left.push_back(nick);
        return left;
    };
    const auto lookForMissing = [&] {
        missingLookedFor = true;
        const std::vector<PageText> left = missing();
        if (left.empty())
            return;
        const UnixTime now = NowUtc();
        std::vector<WatchedMember> onTheSite;
        for (const WatchedMember &member : store.WatchList()) {
            if (std::find(left.begin(), left.end(), member.nick) == left.end())
                continue;
            const WallCheck check = CheckWalls(client, {member}, now);
            if (check.states.front())
                print(now, member.nick, *check.states.front());
            else
                onTheSite.push_back(check.members.front());
        }
        // The round was taken by a watcher that has since ended (a watch --rounds 1 just before this
        // one): no one stores the next round within the interval, so the list is asked now for these.
        if (!onTheSite.empty() && !store.file().OthersHaveItOpen()) {
            const RoundResult round = RunWatchRound(client, onTheSite, now);
            for (std::size_t i = 0; i < round.members.size() && i < round.states.size(); ++i)
                print(now, round.members[i].nick, round.states[i]);
        }
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() + interval;
        while (!stopRequested && !missing().empty() && std::chrono::steady_clock::now() < until)
            waitOrStop(
                std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()),
                                                    std::chrono::seconds(1)),
                signals.wakeRead, lookForChanges);
    };

    // After a failed round the back-off stands, but a round another watcher of the file (the window)
    // stored meanwhile says the site is back: the wait ends there.
    const auto waitForBackOffOrARound = [&](std::chrono::milliseconds delay) {
        std::optional<UnixTime> storedBefore;
        try {
            storedBefore = store.LastRoundTime();
        } catch (const StoreError &) {
        }
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!stopRequested && std::chrono::steady_clock::now() < until) {
            waitOrStop(
                std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()),
                                                    std::chrono::seconds(1)),
                signals.wakeRead, lookForChanges);
            try {
                if (store.LastRoundTime() != storedBefore)
                    return;
            } catch (const StoreError &) {
                // Busy for a moment: looked at again in a second.
            }
        }
    };

    WatchSchedule schedule(interval);
    bool lastFailed = false;
    bool wholeChecked = false;
    for (long long done = 0; !stopRequested;) {
        std::chrono::milliseconds delay{};
        std::optional<UnixTime> claimed;
        // Ended during the round: nothing of it is kept, and the next watcher may take it at once.
        const auto abandon = [&store, &claimed] {
            try {
                if (claimed)
                    store.ReleaseRound(*claimed);
            } catch (const StoreError &) {
            }
            return 0;
        };
        try {
            const UnixTime now = NowUtc();
            // Another watcher of the file ran this interval's round: its states are ours.
            if (store.ClaimRound(now, intervalSeconds)) {
                claimed = now;
                const RoundResult round = RunWatchRound(client, store.WatchList(), now);
                if (stopRequested)
                    return abandon();
                store.RecordRound(round, intervalSeconds);
            }
            report();
            if (!claimed && !missingLookedFor)
                lookForMissing();
            lastFailed = false;
            delay = schedule.AfterSuccess();
        } catch (const FetchCancelled &) {
            return abandon();
        } catch (const StoreError &error) {
            if (stopRequested)
                return abandon(); // a busy file given up on the way out
            if (!setAside(error))
                throw;
            continue; // the round again, at once, in the fresh file
        } catch (const FetchError &e) {
            if (stopRequested)
                return abandon();
            const std::string text = PlainLineBreaks(Cp1251ToUtf8(e.what()));
            std::fprintf(stderr, "korvex-cli: round failed: %s\n", text.c_str());
            lastFailed = true;
            delay = schedule.AfterFailure();
        }
        // After an unclean end the whole file is read once, after the first round, never before it.
        if (!wholeChecked && !stopRequested) {
            wholeChecked = true;
            if (store.uncleanEnd() && !store.CheckWhole())
                TellIfSetAside(store);
        }
        if (cmd.rounds && ++done >= *cmd.rounds)
            return lastFailed ? kExitFetchFailed : 0;
        if (lastFailed)
            waitForBackOffOrARound(delay);
        else
            waitOrStop(delay, signals.wakeRead, lookForChanges);
    }
    return 0;
}

} // namespace

int RunWatch(const Invocation &cmd) {
    const StopSignals signals = blockStopSignals();
    HttpClient client(WatchClientSettings());
    const RoundCanceller canceller(client, signals);
    try {
        return Watch(cmd, signals, client);
    } catch (const StoreError &) {
        if (stopRequested)
            return 0; // a wait for a busy file given up on the way out; the file is closed by now
        throw;
    }
}

} // namespace korvex::cli
