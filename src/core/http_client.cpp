// Placeholder until the client lands.
#include "http_client.h"

namespace korvex {
// Impl holds only the settings. Get always throws FetchError, Cancel does nothing, and settings()
// returns what the constructor moved in.
struct HttpClient::Impl {
    HttpSettings settings;
};
HttpClient::HttpClient(HttpSettings settings) : impl_(std::make_unique<Impl>(Impl{std::move(settings)})) {}
HttpClient::~HttpClient() = default;
PageText HttpClient::Get(const std::string &) { throw FetchError("not implemented"); }
void HttpClient::Cancel() {}
const HttpSettings &HttpClient::settings() const { return impl_->settings; }
} // namespace korvex
