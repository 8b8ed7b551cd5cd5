// history NICK: the kept changes; history --periods NICK: the on-line and the unobserved time.
#include "cli/commands.h"
#include "cli/json_lines.h"

#include <algorithm>
#include <cstdio>

namespace korvex::cli {

int RunHistory(const Invocation &cmd) {
    HistoryStore store;
    TellIfSetAside(store);
    const PageText &nick = cmd.arguments.front();
    const std::vector<HistoryRow> rows = store.History(nick);
    if (rows.empty()) {
        std::fprintf(stderr, "korvex-cli: no changes of this nick are kept\n");
        return kExitNoResult;
    }
    if (cmd.periods) {
        // From the first time the nick was watched until now, which is not observed after its last round.
        const std::vector<ObservedStretch> stretches = store.Stretches(nick);
        UnixTime from = rows.front().time;
        if (!stretches.empty())
            from = std::min(from, stretches.front().from);
        const UnixTime to = std::max(NowUtc(), from);
        for (const WatchPeriod &period : store.Periods(nick, from, to))
            PrintUtf8Line(JsonPeriod(period));
        return 0;
    }
    for (const HistoryRow &row : rows)
        PrintUtf8Line(JsonState(row.time, nick, row.state));
    return 0;
}

} // namespace korvex::cli
