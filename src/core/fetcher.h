#pragma once
#include <functional>
#include <stop_token>
#include <string>

namespace korvex {

namespace http {
class HttpClient;
}

/// A response body or a piece of one: Windows-1251 bytes, never converted.
using PageText = std::string;

/// Fetches one page by its full address and returns the body; throws http::FetchError on failure.
/// The core's commands take one, so the windows can run the wait their own way.
using Fetcher = std::function<PageText(const std::string &address)>;

/// One GET of address through client; the body as received.
PageText FetchPage(http::HttpClient &client, const std::string &address);

/// Fetches through client with one deadline for all of them: the client's fetchDeadline counted from
/// this call (none when it is zero), so a command of several fetches ends in time however slowly the
/// site drips its pages; past it a fetch fails with "Read Timeout".
Fetcher DeadlineFetcher(http::HttpClient &client, std::stop_token stop = {});

} // namespace korvex
