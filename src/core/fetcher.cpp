/*
 * Exposes an HttpClient's GET either as one plain fetch or as a Fetcher whose fetches all share
 * one deadline, fixed at the moment DeadlineFetcher is called.
 */
#include "core/fetcher.h"

#include "core/http/client.h"

#include <chrono>
#include <utility>

namespace korvex {

PageText FetchPage(http::HttpClient &client, const std::string &address) {
    return client.Get(address);
}

Fetcher DeadlineFetcher(http::HttpClient &client, std::stop_token stop) {
    const std::chrono::milliseconds total = client.settings().fetchDeadline;
    // A zero or negative fetchDeadline gives time_point::max, which the client treats as no
    // deadline.
    const auto until = total.count() > 0 ? std::chrono::steady_clock::now() + total
                                         : std::chrono::steady_clock::time_point::max();
    // The lambda captures client by reference, so the client must outlive the returned Fetcher.
    return [&client, stop = std::move(stop), until](const std::string &address) {
        return client.Get(address, stop, until);
    };
}

} // namespace korvex
