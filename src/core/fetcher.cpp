#include "core/fetcher.h"

#include "core/http/client.h"

namespace korvex {

PageText FetchPage(http::HttpClient &client, const std::string &address) {
    return client.Get(address);
}

} // namespace korvex
