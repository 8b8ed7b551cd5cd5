// korvex-cli: the status check and the nick/number lookups from a terminal.
// Arguments and output are UTF-8; the site speaks Windows-1251, converted here at the edge.
#include "cp1251.h"
#include "http_client.h"
#include "nick_lookup.h"
#include "site_addresses.h"
#include "status_check.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitNoResult = 1;
constexpr int kExitFetchFailed = 2;
constexpr int kExitUsage = 64;    // EX_USAGE
constexpr int kExitInternal = 70; // EX_SOFTWARE

constexpr const char *kUsage =
    "Usage: korvex-cli COMMAND ARGUMENT\n"
    "\n"
    "Commands:\n"
    "  status NICK    what the member NICK is doing on the site now\n"
    "  id NICK        the account number of NICK\n"
    "  nick NUMBER    the nick of account NUMBER\n"
    "\n"
    "Options:\n"
    "  --help              show this text\n"
    "  --site-host HOST    testing aid: ask HOST (name[:port]) instead of the built-in\n"
    "                      site, e.g. korvex.localhost:18631 for a local test site\n"
    "\n"
    "Exit status: 0 answered, 1 no result, 2 the site could not be read, 64 bad usage.\n";

int usageError(const std::string &why) {
    std::fprintf(stderr, "korvex-cli: %s\n%s", why.c_str(), kUsage);
    return kExitUsage;
}

// CR LF inside error texts becomes a plain line break on the terminal.
std::string plainLineBreaks(std::string text) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.replace(at, 2, "\n");
    return text;
}

void printLine(const korvex::PageText &cp1251) {
    const std::string utf8 = korvex::Cp1251ToUtf8(cp1251);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string_view> args;
    std::optional<std::string> siteHost;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--site-host") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usageError("--site-host needs a host name");
            siteHost = argv[++i];
            continue;
        }
        if (arg.starts_with("--"))
            return usageError("unknown option " + std::string(arg));
        args.push_back(arg);
    }
    if (args.size() != 2)
        return usageError(args.empty() ? "no command given" : "a command takes exactly one argument");
    const std::string_view command = args[0];
    if (command != "status" && command != "id" && command != "nick")
        return usageError("unknown command " + std::string(command));
    // The window's buttons stay disabled while their field is empty; an empty argument is refused alike.
    if (args[1].empty())
        return usageError("the argument is empty");

    if (siteHost) {
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = korvex::Utf8ToCp1251(*siteHost);
        korvex::SetAddressesForTesting(settings);
    }

    const korvex::PageText input = korvex::Utf8ToCp1251(args[1]);
    const korvex::TextSource source = [&input] { return input; };
    korvex::HttpClient client;
    const korvex::Fetcher fetch = [&client](const std::string &address) {
        return korvex::FetchPage(client, address);
    };

    try {
        if (command == "status") {
            printLine(korvex::CheckStatus(fetch, source).text);
            return 0;
        }
        const std::optional<korvex::PageText> result = command == "id"
                                                           ? korvex::LookupNumberByNick(fetch, source)
                                                           : korvex::LookupNickByNumber(fetch, source);
        if (!result) {
            std::fprintf(stderr, "korvex-cli: %s\n",
                         command == "id" ? "no account number found for this nick"
                                         : "no nick found for this account number");
            return kExitNoResult;
        }
        printLine(*result);
        return 0;
    } catch (const korvex::FetchError &e) {
        const std::string text = plainLineBreaks(korvex::Cp1251ToUtf8(e.what()));
        std::fprintf(stderr, "korvex-cli: %s\n", text.c_str());
        return kExitFetchFailed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "korvex-cli: internal error: %s\n", e.what());
        return kExitInternal;
    }
}
