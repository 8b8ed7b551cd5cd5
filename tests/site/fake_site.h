#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testsite {

/// A small Korvex look-alike: a real HTTP/1.1 server with keep-alive on 127.0.0.1, serving
/// Windows-1251 wall pages, the on-line list, a graph page and the chart picture.
///
/// Members (nick in UTF-8, account number, state):
///   "Иван"    100234  on-line, activity "Читает стену пользователя Мария"
///   "Мария"   100777  off-line
///   "Злодей"  100666  blocked
///   "Гость"   100999  on-line, activity "Смотрит этот список :-)"
///   "tester"  100500  on-line, activity "Пишет новую заметку"
///   "tester2" 100501  on-line, activity "Играет в викторину" (listed before "tester")
/// Any other nick or number gets a wall page without a heading.
class FakeSite {
  public:
    /// Starts serving at once; port 0 picks a free one. Throws std::runtime_error when it cannot listen.
    explicit FakeSite(std::uint16_t port = 0);
    ~FakeSite();
    FakeSite(const FakeSite &) = delete;
    FakeSite &operator=(const FakeSite &) = delete;

    std::uint16_t port() const;

    /// "korvex.localhost:PORT", the site host to build addresses with.
    std::string host() const;

    /// Holds every response back this long before sending it (slow-site tests).
    void setDelay(std::chrono::milliseconds delay);

    /// Request targets ("/wall_%C8%E2%E0%ED", ...) in the order received.
    std::vector<std::string> requests() const;

    /// Grows the on-line list to about this many bytes with filler rows placed before the
    /// members' rows; 0 serves the plain list.
    void setOnlineListPadding(std::size_t bytes);

    /// Puts a member on the on-line list with this activity (UTF-8) from the next request on,
    /// or takes it off with an empty optional; rounds that change who is on-line use it.
    void setOnline(const std::string &nickUtf8, std::optional<std::string> activityUtf8);

    /// Sends nickUtf8 round a cycle from now on: off-line for offlineFor, then on-line for onlineFor,
    /// and again, its activities (UTF-8) taking equal turns within each on-line span. setOnline()
    /// of the same nick ends the cycle. Off unless called, so the members keep their fixed states.
    void setOnlineCycle(const std::string &nickUtf8, std::chrono::milliseconds offlineFor,
                        std::chrono::milliseconds onlineFor, std::vector<std::string> activitiesUtf8);

    /// Answers the chart picture's address with this status, Content-Type and body instead of the
    /// picture (an HTML page, a broken picture, a site error); chartPicture() goes back to it.
    void setChartAnswer(int status, std::string contentType, std::string body);
    void chartPicture();

    /// Calls observer with each request target as it is received, on the serving thread (nullptr: none).
    void setRequestObserver(std::function<void(const std::string &target)> observer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A port on 127.0.0.1 that nothing listens on: a site that is gone.
std::uint16_t ClosedPort();

} // namespace korvex::testsite
