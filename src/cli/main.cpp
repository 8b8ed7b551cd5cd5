// korvex-cli: the status check, the nick/number lookups and the watch list from a terminal.
// Arguments and output are UTF-8; the site speaks Windows-1251, converted here at the edge.
#include "cli/commands.h"

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const korvex::cli::ParseResult parsed = korvex::cli::ParseArguments(args);
    std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
    std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
    if (!parsed.invocation)
        return parsed.exitCode;
    return korvex::cli::RunCommand(*parsed.invocation);
}
