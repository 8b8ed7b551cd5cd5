// id NICK and nick NUMBER: the two lookups.
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/texts.h"
#include "core/http/client.h"
#include "core/nick_lookup.h"

#include <cstdio>

namespace korvex::cli {

using http::HttpClient;

namespace {

using Lookup = std::optional<PageText> (*)(const Fetcher &, const TextSource &);

int lookUp(const Invocation &cmd, Lookup lookup, const char *notFound) {
    HttpClient client(CommandClientSettings());
    const Fetcher fetch = DeadlineFetcher(client);
    const PageText input = cmd.arguments.front();
    const TextSource source = [&input] { return input; };
    const std::optional<PageText> result = lookup(fetch, source);
    if (!result) {
        std::fprintf(stderr, "korvex-cli: %s\n", Translated(notFound).c_str());
        return kExitNoResult;
    }
    PrintLine(*result);
    return 0;
}

} // namespace

int RunId(const Invocation &cmd) {
    return lookUp(cmd, LookupNumberByNick, "no account number found for this nick");
}

int RunNick(const Invocation &cmd) {
    return lookUp(cmd, LookupNickByNumber, "no nick found for this account number");
}

} // namespace korvex::cli
