// history NICK: the kept changes; history --periods NICK: the on-line and the unobserved time;
// history --usual NICK: the usual hours.
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "core/usual_hours.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace korvex::cli {
namespace {

std::string JsonUsualCell(const UsualCell &cell) {
    char share[32];
    const auto end = std::to_chars(share, share + sizeof share, cell.onlineShare()).ptr;
    return "{\"weekday\": " + std::to_string(cell.weekday) + ", \"hour\": " + std::to_string(cell.hour) +
           ", \"online_share\": " + std::string(share, end) +
           ", \"observed_seconds\": " + std::to_string(cell.observedSeconds) + "}";
}

int PrintHistory(const Invocation &cmd, HistoryStore &store);

} // namespace

int RunHistory(const Invocation &cmd) {
    if (cmd.periods && cmd.usual)
        return UsageError("--periods and --usual do not go together");
    HistoryStore store;
    TellIfSetAside(store);
    // A file found corrupt on the way is put aside, what it still gives carried over, and the answer
    // comes from the fresh file; a fresh file unreadable too ends it.
    for (bool again = true;; again = false) {
        try {
            return PrintHistory(cmd, store);
        } catch (const StoreError &error) {
            if (!again || !store.SetAsideIfUnreadable(error))
                throw;
            TellIfSetAside(store);
        }
    }
}

namespace {

int PrintHistory(const Invocation &cmd, HistoryStore &store) {
    // What the user chose to keep holds here too, also when no window or watch has run today.
    store.CutOldHistory(NowUtc());
    const PageText &nick = cmd.arguments.front();
    // The views read only the rows of their span; the plain list reads them all once.
    std::vector<HistoryRow> rows;
    if (cmd.usual || cmd.periods ? !store.HasHistory(nick) : (rows = store.History(nick)).empty()) {
        std::fprintf(stderr, "korvex-cli: no changes of this nick are kept\n");
        return kExitNoResult;
    }
    if (cmd.usual) {
        const UnixTime to = NowUtc();
        const UnixTime from = to - kUsualHoursSpan;
        const UsualHours cells =
            ComputeUsualHours(store.History(nick, from, to), store.Stretches(nick, from), from, to);
        for (const UsualCell &cell : cells)
            PrintUtf8Line(JsonUsualCell(cell));
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", UsualHoursText(cells).c_str());
        return 0;
    }
    if (cmd.periods) {
        // From the first time the nick was watched until now, which is not observed after its last round.
        const UnixTime from = store.FirstKeptTime(nick).value_or(NowUtc());
        const UnixTime to = std::max(NowUtc(), from);
        for (const WatchPeriod &period : store.Periods(nick, from, to))
            PrintUtf8Line(JsonPeriod(period));
        return 0;
    }
    for (const HistoryRow &row : rows)
        PrintUtf8Line(JsonState(row.time, nick, row.state));
    return 0;
}

} // namespace

} // namespace korvex::cli
