// status NICK: the status check; status NICK NICK...: one watch round for all, nothing kept.
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "core/cp1251.h"
#include "core/http/client.h"
#include "core/status_check.h"

#include <map>

namespace korvex::cli {

using http::HttpClient;

namespace {

NickState stateOfAnswer(const StatusAnswer &answer) {
    switch (answer.outcome) {
    case StatusOutcome::Activity:
        return {WatchState::Online, answer.text};
    case StatusOutcome::Offline:
        return {WatchState::Offline, {}};
    case StatusOutcome::Blocked:
        return {WatchState::Blocked, {}};
    case StatusOutcome::NoSuchMember:
        break;
    }
    return {WatchState::Unknown, {}};
}

} // namespace

int RunStatus(const Invocation &cmd) {
    HttpClient client(CommandClientSettings());
    const Fetcher fetch = DeadlineFetcher(client);
    if (cmd.arguments.size() == 1) {
        const PageText nick = cmd.arguments.front();
        const StatusAnswer answer = CheckStatus(fetch, [&nick] { return nick; });
        if (cmd.json)
            PrintUtf8Line(JsonState(std::nullopt, nick, stateOfAnswer(answer)));
        else
            PrintLine(answer.text);
        return 0;
    }
    std::vector<WatchedMember> members;
    for (const PageText &nick : Distinct(cmd.arguments))
        members.push_back({nick, {}, {}, false});
    const RoundResult round = RunWatchRound(fetch, members, NowUtc());
    std::map<PageText, NickState> states;
    for (std::size_t i = 0; i < round.members.size(); ++i)
        states.emplace(round.members[i].nick, round.states[i]);
    for (const PageText &nick : cmd.arguments) {
        const NickState &state = states.at(nick);
        if (cmd.json)
            PrintUtf8Line(JsonState(std::nullopt, nick, state));
        else
            PrintUtf8Line(TerminalSafe(Cp1251ToUtf8(nick)) + "\t" +
                          TerminalSafe(Cp1251ToUtf8(StatusText(state))));
    }
    return 0;
}

} // namespace korvex::cli
