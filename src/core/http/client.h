#pragma once
#include "core/http/resolver.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace korvex::http {

/// A failed fetch; what() is the text the user sees in the error box.
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The fetch was cancelled (Cancel(), its stop token or the client's destruction); never shown to the user.
class FetchCancelled : public FetchError {
  public:
    FetchCancelled() : FetchError("Operation cancelled") {}
};

/// The failure of a cut-short page where the settings reject those.
inline constexpr const char *kPageCutShort = "Connection closed before the end of the page.";

/// The failure of a fetch whose wait for more of the answer, or whose whole time, ran out.
inline constexpr const char *kReadTimeout = "Read Timeout";

/// The read time-out of a fetch that no window waits on (the watch rounds, the chart's picture):
/// it must not wait for ever on a site that stopped answering.
inline constexpr std::chrono::seconds kBackgroundReadTimeout{60};
/// ... and its whole time, however slowly the site drips the answer.
inline constexpr std::chrono::seconds kBackgroundFetchDeadline{90};

/// Fixed client settings; the time-outs and limits are fields so tests can shorten them.
struct HttpSettings {
    std::chrono::milliseconds connectTimeout{120000};
    /// Each wait for more of a refused response's body ("Read Timeout" when it runs out).
    std::chrono::milliseconds errorBodyWait{2000};
    /// No limit while waiting for an accepted response when zero.
    std::chrono::milliseconds readTimeout{0};
    /// The whole fetch, look-up and connect included, fails with kReadTimeout past this; none when zero.
    std::chrono::milliseconds fetchDeadline{0};
    std::size_t maxLineLength = 16384;
    std::string userAgent = "Mozilla/3.0 (compatible; Indy Library)";
    std::string accept = "text/html, */*";
    std::string contentType = "text/html";
    /// Status and header lines of one response, its interim responses counted too.
    std::size_t maxHeadSize = 256 * 1024;
    /// Body of an accepted response; also how much of a refused one is drained.
    std::size_t maxBodySize = 64 * 1024 * 1024;
    /// A kept-alive connection idle for longer is closed instead of reused: a NAT on the way may
    /// have dropped it without a word, and a request on it would wait for the kernel to give up.
    std::chrono::milliseconds maxIdle{118000};
    /// The next resolved address is tried when the one before has not answered for this long.
    std::chrono::milliseconds connectAttemptDelay{250};
    /// An accepted body that ends before its Content-Length or its last chunk fails the fetch with
    /// kPageCutShort instead of being returned as far as it came.
    bool rejectCutShortBodies = false;
    /// Where set, an accepted body ended by the connection's close must end with this text (white
    /// space after it allowed), or the fetch fails with kPageCutShort: nothing else tells such a
    /// body cut short from a whole one.
    std::string closedBodyEnd;
    /// Name look-up; getaddrinfo when empty. Literal addresses and "localhost" names never reach it.
    Resolver resolver;
};

/// The settings of a client that no window waits on: bounded waits and a deadline for the whole fetch.
HttpSettings BackgroundClientSettings();

/// HTTP/1.1 GET client with its own keep-alive connections and in-memory cookie store.
/// Thread-safe: a fetch while another is in progress is served on a second connection.
class HttpClient {
  public:
    explicit HttpClient(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    /// GET of a full "http://host[:port]/path?query" address; throws FetchError.
    /// A stop requested on stop, before the call or during it, ends the fetch with FetchCancelled;
    /// one requested before the call ends it before any connection is made. until, when given, ends
    /// the fetch with "Read Timeout" then if fetchDeadline has not ended it before.
    std::string
    Get(const std::string &address, std::stop_token stop = {},
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

    /// Ends every fetch in progress with FetchCancelled, from any thread; a fetch that starts later
    /// is not affected.
    void Cancel();

    const HttpSettings &settings() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace korvex::http
