/*
 * Serves a small imitation of the Korvex site over HTTP on the loopback interface, so tests can
 * run a client against known pages. The constructor binds the socket and starts one accept thread,
 * which gives each connection its own thread running serve. serve parses each request head,
 * records the target, routes GET requests to the page builders and writes the reply after an
 * optional delay. Pages are built in UTF-8 and converted to Windows-1251 as a whole, the encoding
 * they declare. The test-facing setters and the connection threads share Impl's state under one
 * mutex, and the destructor stops everything through a flag, a condition variable and a wake-up
 * pipe.
 */
#include "fake_site.h"

#include "chart_picture.h"
#include "core/cp1251.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace korvex::testsite {
namespace {

// Online members appear on the who-is-online list; Blocked ones get a red notice on their wall
// page.
enum class State { Online, Offline, Blocked };

struct Member {
    std::string nick; // UTF-8
    std::string number;
    State state;
    std::string activity; // UTF-8
};

// tester2 comes before tester in the list, so a match on the nick alone would pick the wrong row.
const std::vector<Member> &members() {
    // Built once on first call and never changed; Impl::online takes its starting rows from it.
    static const std::vector<Member> all = {
        {"Иван", "100234", State::Online, "Читает стену пользователя Мария"},
        {"Мария", "100777", State::Offline, ""},
        {"Злодей", "100666", State::Blocked, ""},
        {"Гость", "100999", State::Online, "Смотрит этот список :-)"},
        {"tester2", "100501", State::Online, "Играет в викторину"},
        {"tester", "100500", State::Online, "Пишет новую заметку"},
    };
    return all;
}

// Exact byte comparison of UTF-8 nicks; the first match wins, and null means no such member.
const Member *memberByNick(const std::string &nickUtf8) {
    for (const Member &m : members())
        if (m.nick == nickUtf8)
            return &m;
    return nullptr;
}

// The site reads the number as an integer, so leading zeros still find the member.
const Member *memberByNumber(std::string_view number) {
    // Nothing at all, or anything other than ASCII digits, finds no member.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return nullptr;
    // Strips leading zeros but keeps at least one digit: "000100234" becomes "100234", and "000"
    // becomes "0" because find_first_not_of gives npos and the minimum with size - 1 leaves the
    // last zero.
    number.remove_prefix(std::min(number.find_first_not_of('0'), number.size() - 1));
    for (const Member &m : members())
        if (m.number == number)
            return &m;
    return nullptr;
}

// Value of one hex digit in either case, or -1 for any other character.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// %XX becomes its byte; a '%' without two hex digits stays as it is.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two characters after '%': "%41b" decodes to "Ab", while a trailing "%4" or "%zz"
        // is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Decoded bytes are raw, so the result is in whatever encoding the client used;
                // callers convert it from Windows-1251.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Query parameters, split before decoding so an encoded '&' or '=' stays inside its value.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // A bare key such as "debug" maps to an empty value. emplace never overwrites, so for
        // a=1&a=2 the first value, 1, is kept, and an empty piece between "&&" adds an empty key.
        if (eq == std::string_view::npos)
            params.emplace(percentDecode(pair), "");
        else
            params.emplace(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos)
            break;
        // Skips the '&'; a trailing '&' leaves the view empty and ends the loop.
        query.remove_prefix(amp + 1);
    }
    return params;
}

// Escapes four characters that matter in element text and double-quoted attributes; every other
// byte, non-ASCII included, passes through.
std::string escapeHtml(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// body holds the exact bytes sent, and Content-Length is its size. The status defaults to 200,
// which page builders keep even for a missing member.
struct Response {
    int status = 200;
    std::string contentType = "text/html; charset=windows-1251";
    std::string body;
};

// Shared shell of every HTML page, in UTF-8; the meta tag already names Windows-1251 because
// callers convert the whole string before serving it.
std::string htmlPage(const std::string &titleUtf8, const std::string &bodyUtf8) {
    return "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
           "charset=windows-1251\">\n<title>" +
           titleUtf8 + "</title></head>\n<body>\n<div class=\"menu\"><a href=\"/\">Korvex</a> | " +
           "<a href=\"/index.php?cf=html-usersonline\">Кто on-line</a></div>\n" + bodyUtf8 +
           "\n<div class=\"footer\">Korvex &copy; 2009</div>\n</body></html>\n";
}

Response cp1251Page(const std::string &titleUtf8, const std::string &bodyUtf8) {
    Response r;
    r.body = Utf8ToCp1251(htmlPage(titleUtf8, bodyUtf8));
    return r;
}

// An unknown member still gets status 200 with an error block, not a 404.
Response wallPage(const Member *m) {
    if (m == nullptr)
        return cp1251Page("Стена", "<div class=\"err\">Пользователь не найден</div>");
    // The heading puts the number before the nick, and the graph link at the bottom uses the same
    // number.
    std::string body = "<h1>Стена пользователя: " + m->number + " " + m->nick + "</h1>\n";
    if (m->state == State::Blocked)
        body += "<p><font color=\"red\">аккаунт заблокирован</font></p>\n";
    body += "<table class=\"wall\">\n"
            "<tr><td class=\"msg\"><b>Мария</b>: Привет! Как дела с рефералами?</td></tr>\n"
            "<tr><td class=\"msg\"><b>" +
            m->nick +
            "</b>: Всё хорошо, спасибо.</td></tr>\n"
            "</table>\n<p><a href=\"/grafuser.php?uid=" +
            m->number + "\">График</a></p>";
    return cp1251Page("Стена пользователя " + m->nick, body);
}

// One list row: bold nick, a comma, then the activity; an empty activity leaves a trailing ", ".
std::string listRow(const std::string &nickUtf8, const std::string &activityUtf8) {
    return "<tr><td class=\"nobdr\"><b>" + nickUtf8 + "</b>, " + activityUtf8 + "</td></tr>\n";
}

// Who is on-line, in list order: the members' own states unless a test changed them.
using OnlineRows = std::vector<std::pair<std::string, std::string>>;

// Starting rows for Impl::online, taken from the fixed states; Offline and Blocked members are
// left out.
OnlineRows membersOnline() {
    OnlineRows rows;
    for (const Member &m : members())
        if (m.state == State::Online)
            rows.emplace_back(m.nick, m.activity);
    return rows;
}

// Filler rows go before the real ones, so a reader has to get past about padding bytes before it
// reaches any real member.
std::string onlineListBody(std::size_t padding, const OnlineRows &online) {
    std::string rows;
    for (const auto &[nick, activity] : online)
        rows += listRow(nick, activity);
    const std::string head = "<h1>Пользователи on-line</h1>\n<table class=\"online\">\n";
    const std::string tail = "</table>";
    std::string filler;
    // Sizes count the Windows-1251 bytes the page is served in.
    std::size_t size = Utf8ToCp1251(htmlPage("Кто on-line", head + rows + tail)).size();
    // The size covers the whole page with the same title route uses, so padding is compared
    // against the real response size. Rows named user200000, user200001 and so on are added until
    // the page reaches padding; it may overshoot by up to one row, and padding 0 adds none.
    for (unsigned n = 0; size < padding; ++n) {
        const std::string row = listRow("user" + std::to_string(200000 + n), "Гуляет по сайту");
        filler += row;
        size += Utf8ToCp1251(row).size();
    }
    return head + filler + rows + tail;
}

// A day-by-day polyline whose shape follows from the number alone.
std::string graphBody(const std::string &number) {
    // A 32-bit FNV-1a hash of the number's characters seeds the generator, so the same uid always
    // gives the same curve.
    std::uint32_t seed = 2166136261u;
    for (const char c : number)
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
    std::string points;
    std::string bars;
    for (int day = 0; day < 30; ++day) {
        // Linear congruential step; the bits from 16 up, taken modulo 180, give a value from 0 to
        // 179, plotted at y = 190 - value, so y stays between 11 and 190.
        seed = seed * 1103515245u + 12345u;
        const int value = static_cast<int>((seed >> 16) % 180);
        // x runs from 10 to 590 in steps of 20 across the 600-pixel-wide picture.
        points += std::to_string(10 + day * 20) + "," + std::to_string(190 - value) + " ";
    }
    // Labels every fifth day: 1, 6, 11, 16, 21 and 26, at x 10, 110, up to 510.
    for (int day = 0; day < 30; day += 5)
        bars += "<text x=\"" + std::to_string(10 + day * 20) + "\" y=\"205\" font-size=\"10\">" +
                std::to_string(day + 1) + "</text>";
    return "<h2>График пользователя " + escapeHtml(number) +
           "</h2>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"210\">"
           "<rect width=\"600\" height=\"210\" fill=\"#fffbf0\"/>"
           "<polyline fill=\"none\" stroke=\"green\" stroke-width=\"2\" points=\"" +
           points + "\"/>" + bars + "</svg>";
}

// The path is escaped because it echoes request input into the page.
Response notFound(const std::string &path) {
    Response r;
    r.status = 404;
    r.body = Utf8ToCp1251(htmlPage("Не найдено", "<h1>404 Not Found</h1>\n<p>" + escapeHtml(path) + "</p>"));
    return r;
}

// Reason phrase for the status line; any status not listed, such as one set through
// setChartAnswer, gets "Unknown".
const char *reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

// One client connection. Its thread sets done when serve returns, and the fd is closed by whoever
// joins the thread, not by the thread itself.
struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

} // namespace

// State shared by the accept thread, each connection thread and the FakeSite setters; the fields
// from mutex down are read and written under that mutex while those threads run.
struct FakeSite::Impl {
    int listenFd = -1;
    // Wake-up pipe: the destructor writes one byte to wakeWrite and nothing reads it back, so
    // every waitReadable call, then or later, sees wakeRead readable and gives up.
    int wakeRead = -1;
    int wakeWrite = -1;
    // The port actually bound, read back after bind, so a requested port 0 yields the one the
    // system picked.
    std::uint16_t port = 0;
    std::thread acceptThread;

    mutable std::mutex mutex;
    // Signalled by the destructor to cut short a connection that is waiting out its delay.
    std::condition_variable stopped;
    bool stopping = false;
    // Pause before each response is sent, applied after the request has been read in full.
    std::chrono::milliseconds delay{0};
    // Every request target received, in arrival order, including those with a method other than
    // GET.
    std::vector<std::string> targets;
    std::size_t padding = 0;
    std::string onlineListCache; // Windows-1251, built when the padding changes
    OnlineRows online = membersOnline();
    // A std::list, so each thread's reference to its Connection stays valid while other entries
    // are added or erased.
    std::list<Connection> connections;
    // When set, replaces the built-in chart picture.
    std::optional<Response> chartAnswer;
    // One member who alternates on a clock that starts at start: offlineFor off-line first, then
    // onlineFor on-line, repeating.
    struct Cycle {
        std::string nick;
        std::chrono::milliseconds offlineFor, onlineFor;
        std::vector<std::string> activities;
        std::chrono::steady_clock::time_point start;
        // The activity shown now, or nothing while off-line.
        std::optional<std::string> activityAt(std::chrono::steady_clock::time_point now) const;
    };
    // At most one cycle at a time; setting a new one replaces the old.
    std::optional<Cycle> cycle;
    // Called with each target, outside the mutex.
    std::function<void(const std::string &)> requestObserver;

    Response route(const std::string &target);
    Response chart();
    void received(const std::string &target);
    void acceptLoop();
    void serve(Connection &conn);
    bool waitReadable(int fd);
    bool sendAll(int fd, const std::string &data);
    void reapFinished();
};

Response FakeSite::Impl::route(const std::string &target) {
    // The path is everything before the first '?', and it is percent-decoded as a whole, so an
    // encoded nick after /wall_ becomes its raw bytes.
    const std::size_t qmark = target.find('?');
    const std::string path = percentDecode(std::string_view(target).substr(0, qmark));
    const auto params = qmark == std::string::npos ? std::map<std::string, std::string>{}
                                                   : parseQuery(std::string_view(target).substr(qmark + 1));
    constexpr std::string_view wallPrefix = "/wall_";
    // The nick in the path is taken as Windows-1251 bytes and converted to UTF-8 to match the
    // table; "/wall_" alone falls through to a 404.
    if (path.starts_with(wallPrefix) && path.size() > wallPrefix.size())
        return wallPage(memberByNick(Cp1251ToUtf8(path.substr(wallPrefix.size()))));

    // index.php without a cf parameter falls through to a 404.
    if (path == "/index.php" && params.contains("cf")) {
        const std::string &cf = params.at("cf");
        if (cf == "wall-viewuser") {
            const auto uid = params.find("uid");
            // A missing uid, or one that is not all digits, gives the not-found wall.
            return wallPage(uid == params.end() ? nullptr : memberByNumber(uid->second));
        }
        if (cf == "html-usersonline") {
            Response r;
            std::lock_guard lock(mutex);
            // While a cycle is set, the list is rebuilt on every request rather than cached, and
            // the cycling member's row goes after the others.
            if (cycle) {
                // Built afresh each time: the cycling member's row comes and goes with the clock.
                OnlineRows rows = online;
                if (const auto activity = cycle->activityAt(std::chrono::steady_clock::now()))
                    rows.emplace_back(cycle->nick, *activity);
                r.body = Utf8ToCp1251(htmlPage("Кто on-line", onlineListBody(padding, rows)));
                return r;
            }
            // Without a cycle, the page is built once and reused until a setter clears the cache.
            if (onlineListCache.empty())
                onlineListCache = Utf8ToCp1251(htmlPage("Кто on-line", onlineListBody(padding, online)));
            r.body = onlineListCache;
            return r;
        }
        // Any other cf gets a generic page echoing every parameter, decoded from Windows-1251 and
        // escaped; the map keeps keys sorted, so their order can differ from the query's.
        std::string asked = "cf=" + escapeHtml(Cp1251ToUtf8(cf));
        for (const auto &[key, value] : params)
            if (key != "cf")
                asked += " " + escapeHtml(Cp1251ToUtf8(key)) + "=" + escapeHtml(Cp1251ToUtf8(value));
        return cp1251Page("Страница " + asked, "<h1>Страница сайта</h1>\n<p>Запрошено: " + asked + "</p>");
    }

    // Any uid, even one no member has, gets a graph.
    if (path == "/grafuser.php" && params.contains("uid")) {
        const std::string number = Cp1251ToUtf8(params.at("uid"));
        return cp1251Page("График пользователя " + escapeHtml(number), graphBody(number));
    }

    // Matched whatever query string follows; everything else is a 404 naming the decoded path.
    if (path == "/birjacr/mini1.png")
        return chart();
    return notFound(Cp1251ToUtf8(path));
}

std::optional<std::string>
FakeSite::Impl::Cycle::activityAt(std::chrono::steady_clock::time_point now) const {
    // The off-line part comes first in each period. With offlineFor 1000 ms, onlineFor 3000 ms and
    // three activities, 2500 ms after start the phase is 2500, 1500 ms into the on-line part, so
    // turn is 1500 * 3 / 3000 = 1 and the second activity shows; at 4500 ms the phase is 500, so
    // the member is off-line.
    const auto period = offlineFor + onlineFor;
    const auto phase = std::chrono::duration_cast<std::chrono::milliseconds>(now - start) % period;
    if (phase < offlineFor)
        return std::nullopt;
    // With no activities, the member is on-line with an empty activity text.
    if (activities.empty())
        return std::string();
    const std::size_t turn = static_cast<std::size_t>((phase - offlineFor) *
                                                      static_cast<long long>(activities.size()) / onlineFor);
    return activities[std::min(turn, activities.size() - 1)];
}

// A copy of the override is taken under the lock; otherwise the built-in PNG bytes go out with
// status 200.
Response FakeSite::Impl::chart() {
    {
        std::lock_guard lock(mutex);
        if (chartAnswer)
            return *chartAnswer;
    }
    Response r;
    r.contentType = "image/png";
    r.body.assign(reinterpret_cast<const char *>(kChartPng), kChartPngSize);
    return r;
}

// The observer is copied under the lock and called after it is released, so it may call FakeSite
// methods that take the same mutex.
void FakeSite::Impl::received(const std::string &target) {
    std::function<void(const std::string &)> observer;
    {
        std::lock_guard lock(mutex);
        targets.push_back(target);
        observer = requestObserver;
    }
    if (observer)
        observer(target);
}

bool FakeSite::Impl::waitReadable(int fd) {
    // Also watches the wake pipe, so a blocked connection or accept thread returns false as soon
    // as the destructor writes to it.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
        // No time limit: only data, a hang-up, an error or the wake byte end the wait.
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        // Hang-up and error count as readable so that the next recv or accept reports the failure.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

bool FakeSite::Impl::sendAll(int fd, const std::string &data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away give an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send of zero bytes also counts as failure, so the loop cannot spin.
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Handles requests on one connection in turn until the peer closes, an error occurs, keep-alive is
// off or the site stops; bytes left in buffer carry over to the next request, so pipelined
// requests are served in order.
void FakeSite::Impl::serve(Connection &conn) {
    std::string buffer;
    char chunk[8192];
    for (;;) {
        // Request head up to the blank line; LF-only line ends are accepted too.
        std::size_t headEnd = std::string::npos;
        std::size_t sepLen = 0;
        for (;;) {
            // Whichever blank-line form comes first ends the head; sepLen is the length of the
            // separator dropped with it.
            const std::size_t crlf = buffer.find("\r\n\r\n");
            const std::size_t lf = buffer.find("\n\n");
            if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
                headEnd = crlf;
                sepLen = 4;
            } else if (lf != std::string::npos) {
                headEnd = lf;
                sepLen = 2;
            }
            if (headEnd != std::string::npos)
                break;
            // A head that passes 64 KiB without a blank line closes the connection.
            if (buffer.size() > 65536 || !waitReadable(conn.fd))
                return;
            const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string head = buffer.substr(0, headEnd);
        buffer.erase(0, headEnd + sepLen);

        std::vector<std::string> lines;
        // Using <= makes the loop run at least once, so lines always has a first element, even for
        // an empty head.
        for (std::size_t pos = 0; pos <= head.size();) {
            std::size_t nl = head.find('\n', pos);
            if (nl == std::string::npos)
                nl = head.size();
            std::string line = head.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            pos = nl + 1;
        }
        const std::string &requestLine = lines.front();
        const std::size_t sp1 = requestLine.find(' ');
        // The second space is searched after the first; a request line with fewer than two spaces
        // gets 400.
        const std::size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        bool keepAlive = true;
        std::size_t requestBody = 0;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string lower = lines[i];
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Any Connection header containing "close" ends the connection after this reply.
            if (lower.starts_with("connection:") && lower.find("close") != std::string::npos)
                keepAlive = false;
            // Offset 15 is the length of "content-length:"; a value strtoul cannot read gives 0.
            if (lower.starts_with("content-length:"))
                requestBody = std::strtoul(lower.c_str() + 15, nullptr, 10);
        }

        Response response;
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            response.status = 400;
            response.body = "Bad Request\n";
            keepAlive = false;
        } else {
            const std::string method = requestLine.substr(0, sp1);
            const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            // Everything after the second space is the version; only an exact "HTTP/1.0" closes
            // after the reply.
            if (requestLine.compare(sp2 + 1, std::string::npos, "HTTP/1.0") == 0)
                keepAlive = false;
            // Recorded before the method check, so requests() also lists rejected methods.
            received(target);
            if (method != "GET") {
                response.status = 405;
                response.body = "Method Not Allowed\n";
            } else {
                response = route(target);
            }
        }

        // A body sent with the request is read and dropped.
        while (buffer.size() < requestBody) {
            if (!waitReadable(conn.fd))
                return;
            const ssize_t n = ::recv(conn.fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        // Bytes beyond the dropped body stay in buffer for the next request.
        buffer.erase(0, requestBody);

        {
            std::unique_lock lock(mutex);
            // Waits out the delay, or returns at once with no reply if the site is stopping; with
            // a zero delay the predicate is only checked.
            if (stopped.wait_for(lock, delay, [this] { return stopping; }))
                return;
        }
        // The status line always says HTTP/1.1, even to a 1.0 client, and Content-Length always
        // comes from the body.
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                          "\r\nServer: korvex-fake-site\r\nContent-Type: " + response.contentType +
                          "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (!keepAlive)
            out += "Connection: close\r\n";
        out += "\r\n";
        out += response.body;
        // Ends the connection when sending fails or keep-alive is off.
        if (!sendAll(conn.fd, out) || !keepAlive)
            return;
    }
}

// Joins finished threads and closes their sockets; it runs only from the accept loop, so finished
// connections linger until the next accept or the destructor.
void FakeSite::Impl::reapFinished() {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
        // done is set just before the thread function returns, so this join does not wait long.
        if (it->done.load()) {
            it->thread.join();
            ::close(it->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void FakeSite::Impl::acceptLoop() {
    for (;;) {
        if (!waitReadable(listenFd))
            return;
        // Only the listening socket's readiness was awaited, so accept normally returns at once.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Transient errors try again; any other error ends the accept loop for good.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            return;
        }
        // TCP_NODELAY sends small replies without waiting to merge them with later data.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reapFinished();
        std::lock_guard lock(mutex);
        // Checked under the lock the destructor uses, so a connection accepted after shutdown
        // began is closed instead of getting a thread.
        if (stopping) {
            ::close(fd);
            return;
        }
        Connection &conn = connections.emplace_back();
        conn.fd = fd;
        // The lambda holds conn by reference, which stays valid because list elements never move.
        conn.thread = std::thread([this, &conn] {
            serve(conn);
            ::shutdown(conn.fd, SHUT_RDWR);
            // Set after shutdown; the fd stays open so its number cannot be reused before
            // reapFinished or the destructor closes it.
            conn.done = true;
        });
    }
}

FakeSite::FakeSite(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    int pipeFds[2];
    // The pipe comes first because the accept thread's waitReadable polls wakeRead.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    impl_->wakeRead = pipeFds[0];
    impl_->wakeWrite = pipeFds[1];

    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listenFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a fixed port be bound again soon after an earlier site closed it.
    const int one = 1;
    ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl_->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listenFd, 64) != 0) {
        // errno is saved before the close calls can change it.
        const std::string why = std::strerror(errno);
        ::close(impl_->listenFd);
        ::close(impl_->wakeRead);
        ::close(impl_->wakeWrite);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    // The thread gets the raw Impl pointer, which stays valid because the destructor joins the
    // thread before impl_ is freed.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// Order matters: set stopping and shut down live sockets, wake delayed responders, wake pollers
// through the pipe, join the accept thread so no connection is added later, then join and close
// each connection before closing the pipe they poll.
FakeSite::~FakeSite() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (Connection &conn : impl_->connections)
            ::shutdown(conn.fd, SHUT_RDWR);
    }
    impl_->stopped.notify_all();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wakeWrite, &byte, 1);
    impl_->acceptThread.join();
    ::close(impl_->listenFd);
    for (Connection &conn : impl_->connections) {
        conn.thread.join();
        ::close(conn.fd);
    }
    ::close(impl_->wakeRead);
    ::close(impl_->wakeWrite);
}

std::uint16_t FakeSite::port() const {
    return impl_->port;
}

// A fixed host name with the bound port; only the port comes from the socket.
std::string FakeSite::host() const {
    return "korvex.localhost:" + std::to_string(impl_->port);
}

// Applies to responses that have not yet begun their wait.
void FakeSite::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->delay = delay;
}

// Returns a copy, so the caller can read it while requests keep arriving.
std::vector<std::string> FakeSite::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

// Target size, in Windows-1251 bytes, of the on-line page; clearing the cache makes the next
// request rebuild it.
void FakeSite::setOnlineListPadding(std::size_t bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->padding = bytes;
    impl_->onlineListCache.clear();
}

// A nullopt activity takes the member off the list; otherwise the row's activity is replaced, or a
// new row goes at the end. Setting the cycling member cancels its cycle first.
void FakeSite::setOnline(const std::string &nickUtf8, std::optional<std::string> activityUtf8) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cycle && impl_->cycle->nick == nickUtf8)
        impl_->cycle.reset();
    auto &rows = impl_->online;
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.first == nickUtf8; });
    if (!activityUtf8) {
        if (row != rows.end())
            rows.erase(row);
    } else if (row != rows.end()) {
        row->second = *activityUtf8;
    } else {
        rows.emplace_back(nickUtf8, *activityUtf8);
    }
    impl_->onlineListCache.clear();
}

void FakeSite::setOnlineCycle(const std::string &nickUtf8, std::chrono::milliseconds offlineFor,
                              std::chrono::milliseconds onlineFor, std::vector<std::string> activitiesUtf8) {
    // Both spans must be positive, since activityAt divides by onlineFor and takes a remainder by
    // their sum.
    if (offlineFor.count() <= 0 || onlineFor.count() <= 0)
        throw std::invalid_argument("an on-line cycle needs both spans longer than zero");
    std::lock_guard lock(impl_->mutex);
    // The cycle decides this member's row alone.
    auto &rows = impl_->online;
    // Removes any fixed row for the nick so it is not listed twice.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const auto &r) { return r.first == nickUtf8; }),
               rows.end());
    // Replaces any earlier cycle, whose member then drops off the list, and starts the clock now.
    impl_->cycle = Impl::Cycle{nickUtf8, offlineFor, onlineFor, std::move(activitiesUtf8),
                               std::chrono::steady_clock::now()};
    impl_->onlineListCache.clear();
}

// Later chart requests get exactly this status, type and body until chartPicture is called.
void FakeSite::setChartAnswer(int status, std::string contentType, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->chartAnswer = Response{status, std::move(contentType), std::move(body)};
}

// Restores the built-in PNG.
void FakeSite::chartPicture() {
    std::lock_guard lock(impl_->mutex);
    impl_->chartAnswer.reset();
}

// An empty function turns observing off.
void FakeSite::setRequestObserver(std::function<void(const std::string &target)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->requestObserver = std::move(observer);
}

// Binds a loopback socket to port 0, reads the port the system chose and closes it, giving a port
// with nothing listening at that moment.
std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace korvex::testsite
