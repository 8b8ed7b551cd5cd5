/*
 * Exercises HttpClient against a ScriptedServer on loopback. The server runs its script once per
 * accepted connection, passing the connection's index, and records every request text and the
 * number of connections, so the tests can check the exact bytes sent, connection reuse and error
 * texts. Failures reach the test as FetchError, carrying a message, or as FetchCancelled;
 * FailureOf folds both, and success, into one string. A Resolver in HttpSettings lets any host
 * name reach the local server, which the cookie, look-up and stop tests rely on. The groups cover
 * request bytes, reply parsing, cut-short bodies, the connection pool, cookies, time-outs and
 * deadlines, threads, Cancel() and stop tokens.
 */
#include "core/fetcher.h"
#include "core/http/client.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <netdb.h>
#include <pthread.h>

namespace korvex {

using http::FetchCancelled;
using http::FetchError;
using http::HttpClient;
using http::HttpSettings;
using http::kBackgroundReadTimeout;
using http::kPageCutShort;
using http::kReadTimeout;
using http::Resolution;
using http::ResolveLiteral;
using http::Resolver;
using http::SocketAddress;
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::FullBacklog;
using testing::kNoHangingConnect;
using testing::Peer;
using testing::ScriptedServer;

// Content-Length equals the body size, so the body's end is known without a close and the
// connection may be kept for the next request.
std::string Ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

/// A server that answers every request on every connection with the same reply, keeping connections open.
ScriptedServer::Script AlwaysReply(std::string reply) {
    // The reply is captured by value. The script loops until ReadRequest yields no further
    // request, so one connection can serve any number of fetches.
    return [reply](Peer &peer, int) {
        while (peer.ReadRequest())
            peer.Send(reply);
    };
}

// The exact request head the client must send. The header order is fixed, and the Cookie line
// appears only for a non-empty cookie. The trailing empty line ends the head.
std::string ExpectedRequest(const std::string &target, const std::string &host,
                            const std::string &cookie = {}) {
    std::string request =
        "GET " + target + " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + host +
        "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookie.empty())
        request += "Cookie: " + cookie + "\r\n";
    return request + "\r\n";
}

// Path rules traced: an empty path becomes "/"; backslashes turn into slashes in both path and
// query ("/a\\b\\c?q=\\d" becomes "/a/b/c?q=/d"); everything from '#' on is dropped, a later '?'
// included; a bare query gets a leading "/"; spaces and bad percent escapes are sent untouched.
TEST(HttpClientRequest, SendsExactBytesWithPathRules) {
    struct Case {
        std::string suffix; // appended to host:port
        std::string target;
    };
    const std::vector<Case> cases = {
        {"", "/"},
        {"/", "/"},
        {"/users/wall.php?nick=%C0b&x=1", "/users/wall.php?nick=%C0b&x=1"},
        {"/a\\b\\c?q=\\d", "/a/b/c?q=/d"},
        {"/page#part?not=sent", "/page"},
        {"?only=query", "/?only=query"},
        {"/raw path/%zz", "/raw path/%zz"}, // callers encode; the client sends what it is given
    };
    // One server and one client serve all cases, so the requests accumulate in order. Request i
    // matches case i only because every fetch succeeds and sends exactly one request.
    ScriptedServer server(AlwaysReply(Ok("x")));
    HttpClient client;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(client.Get("http://" + hostPort + c.suffix), "x");
    }
    const auto requests = server.Requests();
    // ASSERT ends the test before the loop could index past a shorter list.
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(requests[i], ExpectedRequest(cases[i].target, hostPort));
}

// The Host header keeps the name exactly as written, capital letters included, while the
// connection still reaches the loopback server.
TEST(HttpClientRequest, LocalhostNamesReachLoopbackAndKeepTheirSpelling) {
    ScriptedServer server(AlwaysReply(Ok("here")));
    HttpClient client;
    const std::string port = std::to_string(server.port());
    for (const std::string host : {"localhost", "www.Korvex.localhost"}) {
        EXPECT_EQ(client.Get("http://" + host + ":" + port + "/p"), "here");
        // back() is the request just made, since each loop step makes one fetch.
        EXPECT_EQ(server.Requests().back(), ExpectedRequest("/p", host + ":" + port));
    }
}

/// What the server does after its reply.
enum class Then { Close, Hold, Reset };

// One reply scenario. When error is non-empty the body field is not checked.
struct ReplyCase {
    const char *name;
    std::string reply; // sent after the request, then the server closes
    std::string body;  // expected body when error is empty
    std::string error; // expected FetchError text
    Then then = Then::Close;
};

void PrintTo(const ReplyCase &c, std::ostream *out) {
    *out << c.name;
}

class HttpClientReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpClientReply, BodyOrFailure) {
    const ReplyCase &c = GetParam();
    ScriptedServer server([&](Peer &peer, int) {
        if (!peer.ReadRequest())
            return;
        peer.Send(c.reply);
        // Hold keeps the connection open, so the client cannot use the close to find the body's
        // end. It must stop on framing, on the status line, or on a time-out.
        if (c.then == Then::Hold)
            peer.WaitForClientClose();
        if (c.then == Then::Reset) {
            peer.WaitForClientClose(100ms); // lets the head arrive on its own before the reset
            // The short wait lets the head arrive on its own before the abortive close, so the
            // client has already seen the status line when the reset hits.
            peer.Reset();
        }
    });
    HttpSettings settings;
    // Bounds the wait for the body of a refused response. In ErrorBodyStalls the rest of the
    // 100-byte body never comes, and the fetch ends with "Read Timeout" after about 200 ms instead
    // of hanging.
    settings.errorBodyWait = 200ms;
    HttpClient client(settings);
    // An empty expected error selects the success path.
    if (c.error.empty()) {
        EXPECT_EQ(client.Get(server.Base() + "/"), c.body);
    } else {
        try {
            client.Get(server.Base() + "/");
            // ADD_FAILURE records the failure without leaving, so the catch clause is simply not
            // reached.
            ADD_FAILURE() << "fetch succeeded";
        } catch (const FetchError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// 16384 − 3 − 1 = 16380 'v's, so "X: " plus the value plus CR is exactly 16384 bytes, the largest
// line accepted. LineOverLimit adds one more 'v', making 16385 bytes, and fails.
const std::string kLongValue(16384 - std::string("X: ").size() - 1,
                             'v'); // a header line of 16 384 bytes with CR

// Notable rows: in Chunked, the "5;ext=1" extension is ignored and hex 1A is 26 bytes (a space and
// the letters a to y), and the trailer after the zero chunk is skipped. PartialBody returns the 4
// bytes that came out of 10 promised. A 302, and a 201 carrying Location, fail with their status
// line. RepeatedEqualLengths passes because "3" and "3, 3" agree. In ControlBytesInStatusLine,
// NUL, 0x01 and 0x7f become "?" while 0xff is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientReply,
    ::testing::Values(
        ReplyCase{"ContentLength", Ok("hello"), "hello", ""}, ReplyCase{"EmptyBody", Ok(""), "", ""},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1A\r\n"
                  " abcdefghijklmnopqrstuvwxy\r\n0\r\nTrailer: t\r\n\r\n",
                  "hello abcdefghijklmnopqrstuvwxy", ""},
        ReplyCase{"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", "all of it", ""},
        ReplyCase{"LfOnlyLines", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc", ""},
        ReplyCase{"InterimContinue", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after"), "after", ""},
        ReplyCase{"PartialBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd", ""},
        ReplyCase{"BytesAsReceived", Ok(std::string("\xC0\xE1\0\r\n", 5)), std::string("\xC0\xE1\0\r\n", 5),
                  ""},
        ReplyCase{"LineAtLimit", "HTTP/1.1 200 OK\r\nX: " + kLongValue + "\r\nContent-Length: 2\r\n\r\nok",
                  "ok", ""},
        ReplyCase{"LineOverLimit", "HTTP/1.1 200 OK\r\nX: " + kLongValue + "v\r\nContent-Length: 2\r\n\r\nok",
                  "", "Max line length exceeded."},
        ReplyCase{"Redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", "",
                  "HTTP/1.1 302 Found"},
        ReplyCase{"SuccessWithLocation",
                  "HTTP/1.1 201 Created\r\nLocation: /new\r\nContent-Length: 2\r\n\r\nok", "",
                  "HTTP/1.1 201 Created"},
        ReplyCase{"NotFoundWithBody", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here.", "",
                  "HTTP/1.1 404 Not Found"},
        ReplyCase{"ErrorBodyStalls", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npart", "",
                  "Read Timeout", Then::Hold},
        ReplyCase{"ErrorBodyCutShort", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npart", "",
                  "HTTP/1.1 500 Oops"},
        ReplyCase{"ErrorWithoutBodyLength", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\nno", "",
                  "HTTP/1.1 403 Forbidden"},
        ReplyCase{"ClosedInHeaders", "HTTP/1.1 200 OK\r\nContent-Len", "", "Connection Closed Gracefully."},
        ReplyCase{"ClosedBeforeAnyByte", "", "", "Connection Closed Gracefully."},
        // Status lines are shown as received, control bytes made visible, never empty.
        ReplyCase{"ControlBytesInStatusLine", "\0\xff garbage \x01\x7f\r\n\r\n"s, "", "?\xff garbage ??"},
        ReplyCase{"TabKeptInStatusLine", "HTTP/1.1 418\tTea\r\n\r\n", "", "HTTP/1.1 418\tTea"},
        ReplyCase{"EmptyStatusLine", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
                  "Invalid response."},
        ReplyCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "", "SSH-2.0-OpenSSH_9.2"},
        // Only "HTTP/" and a digit begin an HTTP response; another protocol's line is refused at once,
        // whatever code it carries and even when nothing follows it.
        ReplyCase{"OtherProtocolWithCode", "XYZ 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "XYZ 200 OK"},
        ReplyCase{"ShoutcastAnswer", "ICY 200 OK\r\nicy-name: radio\r\n\r\nmp3 bytes", "", "ICY 200 OK",
                  Then::Hold},
        ReplyCase{"BannerThenSilence", "SSH-2.0-OpenSSH_9.2\r\n", "", "SSH-2.0-OpenSSH_9.2", Then::Hold},
        ReplyCase{"VersionWithoutDigit", "HTTP/x 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "HTTP/x 200 OK"},
        ReplyCase{"LowerCaseProtocol", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "",
                  "http/1.1 200 OK"},
        ReplyCase{"ControlBytesOfOtherProtocol", "ICY\x01 200\x1b OK\r\n"s, "", "ICY? 200? OK", Then::Hold},
        // A refused body's own faults never replace its status line.
        ReplyCase{"RefusedThenBadChunkSize",
                  "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
                  "HTTP/1.1 500 Internal Server Error", Then::Hold},
        ReplyCase{"RefusedThenLongChunkLine",
                  "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(20000, '1') +
                      "\r\n",
                  "", "HTTP/1.1 404 Not Found", Then::Hold},
        ReplyCase{"RefusedThenReset", "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\npart", "",
                  "HTTP/1.1 503 Busy", Then::Reset},
        ReplyCase{"RefusedWithConflictingLengths",
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "",
                  "HTTP/1.1 404 Not Found", Then::Hold},
        // An accepted body cut by a reset is a socket failure, as before.
        ReplyCase{"AcceptedThenReset", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", "",
                  "Socket Error # 10054\r\nConnection reset by peer.", Then::Reset},
        // Framing: lengths that disagree or are no number leave the body's end unknown.
        ReplyCase{"ConflictingLengths",
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "",
                  "Invalid response.", Then::Hold},
        ReplyCase{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", "",
                  "Invalid response.", Then::Hold},
        ReplyCase{"RepeatedEqualLengths",
                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc", "abc", ""},
        ReplyCase{"HugeLengthCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\nabc", "abc",
                  ""},
        ReplyCase{"LengthPastAnyNumber",
                  "HTTP/1.1 200 OK\r\nContent-Length: 123456789012345678901234567890\r\n\r\nabc", "abc", ""},
        ReplyCase{"NulInHeaders", "HTTP/1.1 200 OK\r\nX-N\0l: a\0b\r\nContent-Length: 2\r\n\r\nok"s, "ok",
                  ""},
        ReplyCase{"NulInLength", "HTTP/1.1 200 OK\r\nContent-Length: 2\0\r\n\r\nok"s, "", "Invalid response.",
                  Then::Hold}),
    [](const auto &test) { return std::string(test.param.name); });

// Runs the fetch and turns its outcome into one string: "<cancelled>", the FetchError text, or
// "<no failure>" when it returned. The FetchCancelled handler comes first, so a cancellation is
// never reported through the FetchError branch. Any other exception propagates and fails the test.
template <typename F> std::string FailureOf(F &&fetch) {
    try {
        fetch();
    } catch (const FetchCancelled &) {
        return "<cancelled>";
    } catch (const FetchError &e) {
        return e.what();
    }
    return "<no failure>";
}

// Where a cut page must not pass for the whole page (the watch list's rounds), only a complete body is
// taken; without the setting the part that came is the page, as before.
TEST(HttpClientCutShort, ACutBodyFailsOnlyWhereTheSettingsSaySo) {
    // cut means the body is shorter than its framing promised.
    struct Case {
        const char *name;
        std::string reply;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"LengthNotReached", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true},
        {"NoLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", true},
        {"InsideAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabcd", true},
        {"WholeLength", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", false},
        {"WholeChunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         false},
        {"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcd", false},
    };
    // Each case runs with the setting off and on, each time with a fresh server and client, so no
    // connection is carried from one run to the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool reject : {false, true}) {
            ScriptedServer server([&c](Peer &peer, int) {
                if (peer.ReadRequest())
                    peer.Send(c.reply); // then the connection closes
            });
            HttpSettings settings;
            settings.rejectCutShortBodies = reject;
            HttpClient client(settings);
            // Only the pair reject and cut fails. LengthNotReached with the setting off returns
            // "abcd", the 4 bytes that came out of 10. UntilClose is never cut, because only the
            // close marks its end.
            if (reject && c.cut)
                EXPECT_EQ(FailureOf([&] { client.Get(server.Base() + "/"); }), kPageCutShort);
            else
                EXPECT_EQ(client.Get(server.Base() + "/"), "abcd");
        }
    }
}

// A body with neither length nor chunks ends where the connection does, so only its closing text tells
// whether it all came.
TEST(HttpClientCutShort, ABodyEndedByTheCloseMustEndWithTheClosingText) {
    struct Case {
        const char *name;
        std::string reply;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"Half", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html><body><table><tr>", true},
        {"Empty", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
        {"OtherCase", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html></HTML>", true},
        {"TextAfterIt", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html></html><p>", true},
        {"Whole", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html></html>", false},
        {"WhiteSpaceAfterIt", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html></html> \r\n\t\n", false},
        // A length or the last chunk already says the body is whole.
        {"WholeLength", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n<html>", false},
        {"WholeChunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n<html>\r\n0\r\n\r\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // When unchecked, closedBodyEnd keeps its default, under which none of these bodies fails.
        for (const bool checked : {false, true}) {
            ScriptedServer server([&c](Peer &peer, int) {
                if (peer.ReadRequest())
                    peer.Send(c.reply); // then the connection closes
            });
            HttpSettings settings;
            if (checked)
                settings.closedBodyEnd = "</html>";
            HttpClient client(settings);
            // Everything after the blank line that ends the head; +4 skips "\r\n\r\n". For
            // WholeChunked this would still include the chunk-size lines, hence the separate
            // branch that expects the decoded "<html>".
            const std::string body = c.reply.substr(c.reply.find("\r\n\r\n") + 4);
            // WholeLength's body "<html>" is 6 bytes and has no "</html>", yet it passes, because
            // the check applies only to bodies that the close ends.
            if (checked && c.cut)
                EXPECT_EQ(FailureOf([&] { client.Get(server.Base() + "/"); }), kPageCutShort);
            else if (c.reply.find("chunked") == std::string::npos)
                EXPECT_EQ(client.Get(server.Base() + "/"), body);
            else
                EXPECT_EQ(client.Get(server.Base() + "/"), "<html>");
        }
    }
}

// The second reply is chunked, so the test also checks that reading stops right after the zero
// chunk and the third reply is read from the right place.
TEST(HttpClientConnection, KeepsOneConnectionForSeveralFetches) {
    ScriptedServer server([](Peer &peer, int) {
        for (int i = 0; peer.ReadRequest(); ++i)
            peer.Send(i == 1 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
                             : Ok("page" + std::to_string(i)));
    });
    HttpClient client;
    EXPECT_EQ(client.Get(server.Base() + "/a"), "page0");
    EXPECT_EQ(client.Get(server.Base() + "/b"), "two");
    EXPECT_EQ(client.Get(server.Base() + "/c"), "page2");
    // All three requests went over connection 0.
    EXPECT_EQ(server.Connections(), 1);
}

// Both heads end the connection after the response: one by an explicit Connection: close, the
// other by HTTP/1.0 without keep-alive.
TEST(HttpClientConnection, OpensAgainWhenTheResponseAskedToClose) {
    struct Case {
        const char *name;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"},
        {"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](Peer &peer, int) {
            if (peer.ReadRequest())
                peer.Send(c.head + "ok");
            peer.WaitForClientClose(); // the client must hang up, not wait for the server to
        });
        HttpClient client;
        EXPECT_EQ(client.Get(server.Base() + "/"), "ok");
        EXPECT_EQ(client.Get(server.Base() + "/"), "ok");
        EXPECT_EQ(server.Connections(), 2);
    }
}

// An HTTP/1.0 reply that asks for keep-alive is treated like HTTP/1.1, so both fetches share one
// connection.
TEST(HttpClientConnection, Http10KeepAliveIsKept) {
    ScriptedServer server(
        AlwaysReply("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"));
    HttpClient client;
    EXPECT_EQ(client.Get(server.Base() + "/"), "ok");
    EXPECT_EQ(client.Get(server.Base() + "/"), "ok");
    EXPECT_EQ(server.Connections(), 1);
}

// The script returns after one reply, closing the connection even though the Content-Length
// framing would have allowed reuse.
TEST(HttpClientConnection, ReopensAfterTheServerClosedAnIdleConnection) {
    ScriptedServer server([](Peer &peer, int index) {
        if (peer.ReadRequest())
            peer.Send(Ok("conn" + std::to_string(index)));
        // keep-alive was promised, but the server drops the connection anyway
    });
    HttpClient client;
    EXPECT_EQ(client.Get(server.Base() + "/"), "conn0");
    // Confirms the server recorded the first request before the second fetch starts.
    ASSERT_TRUE(server.WaitForRequests(1));
    // The close is already on its way: detected before reuse, or at the latest when no answer comes.
    EXPECT_EQ(client.Get(server.Base() + "/"), "conn1");
    // The second fetch was served by connection 1, which is why it returns "conn1".
    EXPECT_EQ(server.Connections(), 2);
}

// Connection 0 answers one request, reads the second and closes without a reply. The client sends
// that request once more on a new connection, whose first reply is "first" again. That makes three
// requests over two connections.
TEST(HttpClientConnection, RetriesOnceWhenAReusedConnectionDiesBeforeTheAnswer) {
    ScriptedServer server([](Peer &peer, int index) {
        if (peer.ReadRequest())
            peer.Send(Ok("first"));
        if (index == 0 && peer.ReadRequest())
            return; // the second request reaches a server that closes without a word
        while (peer.ReadRequest())
            peer.Send(Ok("fresh"));
    });
    HttpClient client;
    EXPECT_EQ(client.Get(server.Base() + "/"), "first");
    EXPECT_EQ(client.Get(server.Base() + "/"), "first"); // answered by the new connection's first reply
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(HttpClientConnection, IdleConnectionsAgeOut) {
    // 118000 ms is far beyond the gap between the two fetches, so the connection is reused. 0
    // makes any idle connection too old, so it is closed and a new one is opened.
    for (const auto maxIdle : {std::chrono::milliseconds(118000), std::chrono::milliseconds(0)}) {
        SCOPED_TRACE(maxIdle.count());
        std::atomic<bool> firstClosedByClient{false};
        ScriptedServer server([&](Peer &peer, int index) {
            while (peer.ReadRequest())
                peer.Send(Ok("conn" + std::to_string(index)));
            if (index == 0)
                firstClosedByClient = peer.WaitForClientClose(1s);
        });
        HttpSettings settings;
        settings.maxIdle = maxIdle;
        HttpClient client(settings);
        EXPECT_EQ(client.Get(server.Base() + "/"), "conn0");
        const bool aged = maxIdle.count() == 0; // any idle time is past a limit of 0
        EXPECT_EQ(client.Get(server.Base() + "/"), aged ? "conn1" : "conn0");
        EXPECT_EQ(server.Connections(), aged ? 2 : 1);
        // The server notices the close only after the second fetch has returned, so the test polls
        // for up to 5 s instead of reading the flag once.
        if (aged) {
            // Closed by the client, not left open beside the new one.
            for (const auto deadline = std::chrono::steady_clock::now() + 5s;
                 !firstClosedByClient && std::chrono::steady_clock::now() < deadline;)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(firstClosedByClient);
        }
    }
}

// Successes are prefixed "body:" so a body can never be mistaken for an error text. connections
// counts the connections the server accepted.
TEST(HttpClientConnection, AReusedConnectionThatEndsWithoutAnAnswerIsTriedOnceMore) {
    /// What the server does with the second request: on the first connection, then on later ones.
    enum class Second { Answer, Close, Reset, PartialThenClose };
    struct Case {
        const char *name;
        Second onFirst;
        Second onLater;
        std::string outcome;
        int connections;
    };
    const std::vector<Case> cases = {
        {"ClosedThenAnswered", Second::Close, Second::Answer, "body:fresh", 2},
        {"ResetThenAnswered", Second::Reset, Second::Answer, "body:fresh", 2},
        {"ClosedTwice", Second::Close, Second::Close, "Connection Closed Gracefully.", 2},
        // Once a byte of the answer came, the request may have been acted on: no second try.
        {"PartialAnswer", Second::PartialThenClose, Second::Answer, "Connection Closed Gracefully.", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](Peer &peer, int index) {
            if (index == 0) {
                // A false result from Send means the client is gone, so the script stops.
                if (!peer.ReadRequest() || !peer.Send(Ok("first")))
                    return;
            }
            if (!peer.ReadRequest())
                return;
            // Connection 0 follows onFirst and every later connection follows onLater. The single
            // retry lands on connection 1.
            switch (index == 0 ? c.onFirst : c.onLater) {
            case Second::Answer:
                peer.Send(Ok("fresh"));
                // Holds the connection after the answer, so the client, not the server, ends it.
                peer.WaitForClientClose();
                break;
            case Second::Close:
                break;
            case Second::Reset:
                peer.Reset();
                break;
            case Second::PartialThenClose:
                // A partial status line, then the script returns and closes. Because a byte of the
                // answer came, the client makes no second try: one connection, and the close
                // becomes the error.
                peer.Send("HTTP/1.1 20");
                break;
            }
        });
        HttpClient client;
        // Without the connection kept from this fetch, the retry rule under test would not apply.
        ASSERT_EQ(client.Get(server.Base() + "/"), "first");
        std::string outcome;
        try {
            outcome = "body:" + client.Get(server.Base() + "/");
        } catch (const FetchError &e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(server.Connections(), c.connections);
    }
}

// The retry covers only reused connections. A new one closed before any answer fails at once,
// after a single connection.
TEST(HttpClientConnection, FreshConnectionClosedWithoutAnswerIsNotRetried) {
    // The request is read, then the script returns and closes without a reply.
    ScriptedServer server([](Peer &peer, int) { peer.ReadRequest(); });
    HttpClient client;
    EXPECT_EQ(FailureOf([&] { client.Get(server.Base() + "/"); }), "Connection Closed Gracefully.");
    EXPECT_EQ(server.Connections(), 1);
}

// Request 0 sets a, c, and deep with Path=/private. Request 2 is answered 404 with a Max-Age=0
// deletion of a. The other requests get empty 200 replies.
TEST(HttpClientCookies, SentBackFromTheSecondRequestOn) {
    ScriptedServer server([](Peer &peer, int) {
        for (int i = 0; peer.ReadRequest(); ++i) {
            if (i == 0)
                peer.Send("HTTP/1.1 200 OK\r\nSet-Cookie: a=b; Path=/\r\nSet-Cookie: c=d\r\n"
                          "Set-Cookie: deep=1; Path=/private\r\nContent-Length: 0\r\n\r\n");
            else if (i == 2)
                peer.Send(
                    "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=gone; Max-Age=0\r\nContent-Length: 0\r\n\r\n");
            else
                peer.Send(Ok(""));
        }
    });
    HttpClient client;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    client.Get(server.Base() + "/");
    client.Get(server.Base() + "/wall.php?x=1");
    // The 404 makes the fetch fail. Only the fact that it failed is checked, not its text.
    EXPECT_NE(FailureOf([&] { client.Get(server.Base() + "/"); }), "<no failure>");
    client.Get(server.Base() + "/private/x");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], ExpectedRequest("/", hostPort));
    // deep is not sent to /wall.php because its path is /private.
    EXPECT_EQ(requests[1], ExpectedRequest("/wall.php?x=1", hostPort, "a=b; c=d"));
    EXPECT_EQ(requests[2], ExpectedRequest("/", hostPort, "a=b; c=d"));
    // A refused response's cookies count too: a was deleted.
    EXPECT_EQ(requests[3], ExpectedRequest("/private/x", hostPort, "deep=1; c=d"));
}

/// Every name reaches the test's server, so that cookies can be set by and sent to any site.
Resolver AllNamesTo(int port) {
    // Ignores both the name and the port asked for, and always answers with loopback at the
    // server's port.
    return [port](const std::string &, int) {
        Resolution resolution;
        SocketAddress address;
        ResolveLiteral("127.0.0.1", port, address);
        resolution.addresses.push_back(address);
        return resolution;
    };
}

// A stop signal must land on a thread that lives on: the look-up's thread takes none, and the
// caller's own signals are as they were.
TEST(HttpClientLookUp, ItsThreadTakesNoStopSignals) {
    // -1 means the resolver never ran. It then stores 1 only when SIGTERM and SIGINT are blocked
    // on its thread and SIGSEGV is not.
    ScriptedServer server(AlwaysReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    std::atomic<int> blockedInLookUp{-1};
    HttpSettings settings;
    settings.resolver = [&blockedInLookUp, to = AllNamesTo(server.port())](const std::string &host,
                                                                           int port) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        // sigismember returns 1 for a member, 0 for a non-member and -1 on error, so comparing
        // with 1 and 0 counts an error as a failure.
        blockedInLookUp = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
                          sigismember(&mask, SIGSEGV) == 0;
        return to(host, port);
    };
    // The caller's mask is taken before and after the fetch. Only SIGTERM is compared.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    HttpClient client(settings);
    // A name rather than an address, so that the resolver is asked.
    client.Get("http://site.example:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(blockedInLookUp, 1);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

// Each case runs with its own server and client. One response carries all the case's Set-Cookie
// lines, and the next request, to the receiver host, must carry exactly the expected Cookie
// header.
TEST(HttpClientCookies, SetByOneSiteSentOnlyWhereTheRulesAllow) {
    struct Case {
        const char *name;
        std::string setter; // host whose response sets the cookies
        std::vector<std::string> setCookies;
        std::string receiver; // host of the next request
        std::string cookie;   // its Cookie header; empty when it has none
    };
    const std::string big(3000, 'b');
    // Traces: Expires year 94 is read as 1994 and is already past, so no cookie is sent; 38 is
    // read as 2038 and the cookie is sent. In HeaderStaysWithin8KiB each cookie is "x=" plus 3000
    // bytes, 3002 in all. Two joined by "; " make 6006 bytes, and a third would make 9010, past
    // 8192, so c is left out. A CR in a value drops that cookie while a tab is kept, and 0x01 or
    // DEL in a name drops that cookie.
    const std::vector<Case> cases = {
        {"SecureNeverOverPlainHttp", "www.korvex.ru", {"s=1; Secure", "plain=1"}, "www.korvex.ru", "plain=1"},
        {"TwoDigitYearAfter69IsThe1900s",
         "www.korvex.ru",
         {"y=1; Expires=Sunday, 06-Nov-94 08:49:37 GMT"},
         "www.korvex.ru",
         ""},
        {"TwoDigitYearBefore70IsThe2000s",
         "www.korvex.ru",
         {"y=1; Expires=Wednesday, 09-Jun-38 10:18:14 GMT"},
         "www.korvex.ru",
         "y=1"},
        {"DomainCookieReachesSubdomains",
         "www.korvex.ru",
         {"d=1; Domain=.korvex.ru"},
         "img.korvex.ru",
         "d=1"},
        {"DomainOfTheHostItself", "korvex.ru", {"d=1; Domain=korvex.ru"}, "img.korvex.ru", "d=1"},
        {"HostOnlyStaysWithItsHost", "www.korvex.ru", {"h=1"}, "img.korvex.ru", ""},
        {"HostOnlyReachesItsHost", "www.korvex.ru", {"h=1"}, "WWW.korvex.ru", "h=1"},
        {"DomainOfAnotherSite", "www.korvex.ru", {"d=1; Domain=other.ru"}, "other.ru", ""},
        {"DomainBelowTheHost", "korvex.ru", {"d=1; Domain=www.korvex.ru"}, "www.korvex.ru", ""},
        {"PublicSuffixCom", "www.korvex.com", {"d=1; Domain=com"}, "other.com", ""},
        {"PublicSuffixCom_NotEvenForItsSetter", "www.korvex.com", {"d=1; Domain=com"}, "www.korvex.com", ""},
        {"PublicSuffixOfTwoLabels", "korvex.msk.ru", {"d=1; Domain=msk.ru"}, "other.msk.ru", ""},
        {"Localhost", "www.korvex.localhost", {"d=1; Domain=localhost"}, "other.localhost", ""},
        {"LocalhostSite",
         "www.korvex.localhost",
         {"d=1; Domain=korvex.localhost"},
         "img.korvex.localhost",
         "d=1"},
        {"AddressSetsNoDomainCookie", "127.0.0.1", {"d=1; Domain=0.0.1", "h=1"}, "127.0.0.1", "h=1"},
        {"AddressAsItsOwnDomain", "127.0.0.1", {"d=1; Domain=127.0.0.1"}, "127.0.0.1", "d=1"},
        {"ControlByteInValue", "www.korvex.ru", {"c=a\rb", "t=a\tb"}, "www.korvex.ru", "t=a\tb"},
        {"ControlByteInName", "www.korvex.ru", {"c\x01=1", "d\x7f=1", "ok=1"}, "www.korvex.ru", "ok=1"},
        {"HeaderStaysWithin8KiB",
         "www.korvex.ru",
         {"a=" + big, "b=" + big, "c=" + big},
         "www.korvex.ru",
         "a=" + big + "; b=" + big},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One Set-Cookie line per entry, then an empty body.
        std::string setting = "HTTP/1.1 200 OK\r\n";
        for (const std::string &value : c.setCookies)
            setting += "Set-Cookie: " + value + "\r\n";
        setting += "Content-Length: 0\r\n\r\n";
        ScriptedServer server([&](Peer &peer, int) {
            for (int i = 0; peer.ReadRequest(); ++i)
                peer.Send(i == 0 ? setting : Ok(""));
        });
        HttpSettings settings;
        // Every name reaches this server, so setter and receiver differ only in the Host header
        // and in cookie matching.
        settings.resolver = AllNamesTo(server.port());
        HttpClient client(settings);
        const std::string port = ":" + std::to_string(server.port());
        client.Get("http://" + c.setter + port + "/");
        client.Get("http://" + c.receiver + port + "/");
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        // An empty expected cookie means ExpectedRequest builds a head with no Cookie line.
        EXPECT_EQ(requests[1], ExpectedRequest("/", c.receiver + port, c.cookie));
    }
}

// Both clients fetch from the same server, one after the other. The second's request carries no
// cookie although the first client already holds s=1.
TEST(HttpClientCookies, EachClientHasItsOwnStore) {
    ScriptedServer server(AlwaysReply("HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 0\r\n\r\n"));
    HttpClient first;
    HttpClient second;
    first.Get(server.Base() + "/");
    second.Get(server.Base() + "/");
    EXPECT_EQ(server.Requests()[1].find("Cookie:"), std::string::npos);
}

// The server is built and destroyed inside the block, so the port had a listener a moment ago and
// has none when the fetch runs.
TEST(HttpClientFailure, RefusedPort) {
    int port;
    { // a port that was just free and has no listener now
        ScriptedServer closed(nullptr);
        port = closed.port();
    }
    HttpClient client;
    EXPECT_EQ(FailureOf([&] { client.Get("http://127.0.0.1:" + std::to_string(port) + "/"); }),
              "Socket Error # 10061\r\nConnection refused.");
}

TEST(HttpClientFailure, ConnectTimesOutOnAFullBacklog) {
    FullBacklog backlog;
    // When the platform lets such a connect complete anyway, the case cannot be shown and is
    // skipped.
    if (!backlog.hangs)
        GTEST_SKIP() << kNoHangingConnect;
    HttpSettings settings;
    // A short connect time-out keeps the test fast. The failure text is "Connect timed out.".
    settings.connectTimeout = 300ms;
    HttpClient client(settings);
    EXPECT_EQ(FailureOf([&] { client.Get(backlog.server.Base() + "/"); }), "Connect timed out.");
}

// Sends 3 of 10 promised bytes, then silence. The 200 ms read time-out ends the fetch.
TEST(HttpClientFailure, ReadTimeoutWhenSet) {
    ScriptedServer server([](Peer &peer, int) {
        if (peer.ReadRequest())
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        peer.WaitForClientClose();
    });
    HttpSettings settings;
    settings.readTimeout = 200ms;
    HttpClient client(settings);
    EXPECT_EQ(FailureOf([&] { client.Get(server.Base() + "/"); }), "Read Timeout");
}

// Each wait is short, but the answer never ends: only the whole fetch's deadline stops it. Without the
// deadline the drip ends after some seconds and the page is returned.
TEST(HttpClientFailure, DeadlineEndsAFetchThatDripsOneByteAtATime) {
    // At one byte per 25 ms, the 400 body bytes alone take about 10 s, and the head adds more when
    // it drips too. Each gap is far below kBackgroundReadTimeout, so only the 300 ms deadline can
    // end the fetch, and it fails with kReadTimeout in both cases.
    constexpr int kBodyBytes = 400;
    for (const bool inTheHead : {true, false}) {
        SCOPED_TRACE(inTheHead ? "head" : "body");
        ScriptedServer server([inTheHead](Peer &peer, int) {
            if (!peer.ReadRequest())
                return;
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
            const std::string reply = head + std::string(kBodyBytes, 'x');
            std::size_t at = 0;
            // In the body case the head goes at once and the drip starts after it.
            if (!inTheHead && peer.Send(head))
                at = head.size();
            // One byte each 25 ms, until the client gives up and closes.
            for (; at < reply.size(); ++at)
                if (!peer.Send(reply.substr(at, 1)) || peer.WaitForClientClose(25ms))
                    return;
        });
        HttpSettings settings;
        settings.readTimeout = kBackgroundReadTimeout;
        settings.fetchDeadline = 300ms;
        HttpClient client(settings);
        EXPECT_EQ(FailureOf([&] { client.Get(server.Base() + "/"); }), kReadTimeout);
    }
}

// A command's fetches share one deadline: pages that each come well within a fetch's own bound still
// end the command once their sum passes it.
TEST(HttpClientFailure, DeadlineFetcherBoundsAllItsFetchesTogether) {
    // Each reply's last byte comes about 300 ms after the rest.
    ScriptedServer server([](Peer &peer, int) {
        while (peer.ReadRequest()) {
            const std::string reply = Ok("page");
            // All but the last byte at once, the last 300 ms later (sooner when the client goes).
            if (!peer.Send(reply.substr(0, reply.size() - 1)) || peer.WaitForClientClose(300ms) ||
                !peer.Send(reply.substr(reply.size() - 1)))
                return;
        }
    });
    HttpSettings settings;
    settings.fetchDeadline = 1000ms;
    HttpClient client(settings);
    // Each alone: 300 ms of its 1000.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client.Get(server.Base() + "/"), "page");
    // The fetcher's calls share one deadline. After three fetches at 300 ms each, about 900 ms are
    // spent, and a fourth would end near 1200 ms, past the 1000 ms bound. fetched counts only the
    // calls that returned.
    const korvex::Fetcher fetch = korvex::DeadlineFetcher(client);
    const auto start = std::chrono::steady_clock::now();
    int fetched = 0;
    const std::string failure = FailureOf([&] {
        for (int i = 0; i < 4; ++i, ++fetched)
            fetch(server.Base() + "/");
    });
    EXPECT_EQ(failure, kReadTimeout);
    EXPECT_LE(fetched, 3);
    // The 5 s bound shows it was the deadline that ended the fetches, not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The deadline counts the name look-up too, which a resolver may hold far longer.
TEST(HttpClientFailure, DeadlineEndsASlowLookUp) {
    HttpSettings settings;
    settings.fetchDeadline = 200ms;
    settings.resolver = [](const std::string &, int) {
        std::this_thread::sleep_for(3s); // a look-up that hangs; the client abandons its thread
        return Resolution{EAI_FAIL, 0, {}};
    };
    HttpClient client(settings);
    // The 200 ms deadline ends the fetch with kReadTimeout, the same text as a read time-out,
    // although the time was spent in the look-up.
    EXPECT_EQ(FailureOf([&] { client.Get("http://slow.example/"); }), kReadTimeout);
}

TEST(HttpClientFailure, UnknownHostName) {
    // ".invalid" names never resolve; the resolver answers without any traffic leaving the machine
    // only when it has no servers, so accept either of the resolver's two outcomes.
    HttpClient client;
    const std::string failure = FailureOf([&] { client.Get("http://no-such-host.invalid/"); });
    EXPECT_TRUE(failure == "Socket Error # 11001\r\nHost not found." ||
                failure == "Socket Error # 11002\r\nNon-authoritative host not found.")
        << failure;
}

TEST(HttpClientThreads, ConcurrentFetchesTakeSeparateConnections) {
    // Each reply waits until both requests are in: one shared connection would never see the second.
    ScriptedServer server([](Peer &peer, int index) {
        while (peer.ReadRequest()) {
            // Counts requests across both connections. If the fetches shared one connection, /b
            // would go only after /a's reply, which never comes, so the wait fails and the script
            // returns.
            if (!peer.server().WaitForRequests(2))
                return;
            peer.Send(Ok("c" + std::to_string(index)));
        }
    });
    HttpClient client;
    auto a = std::async(std::launch::async, [&] { return client.Get(server.Base() + "/a"); });
    auto b = std::async(std::launch::async, [&] { return client.Get(server.Base() + "/b"); });
    const std::string ra = a.get();
    const std::string rb = b.get();
    // Each connection answers with its own index, so different bodies prove that two connections
    // served the two fetches.
    EXPECT_NE(ra, rb);
    EXPECT_EQ(server.Connections(), 2);
    // Both connections went back to the pool and serve further fetches.
    EXPECT_EQ(client.Get(server.Base() + "/c").substr(0, 1), "c");
    EXPECT_EQ(server.Connections(), 2);
}

TEST(HttpClientThreads, CancelEndsStalledFetchesAndLaterOnesWork) {
    ScriptedServer server([](Peer &peer, int index) {
        if (!peer.ReadRequest())
            return;
        // Connections 0 and 1 stall after 4 of 100 bytes. Connection 2 and later answer normally.
        if (index < 2) {
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"); // then nothing more
            peer.WaitForClientClose();
            return;
        }
        peer.Send(Ok("later"));
    });
    HttpClient client;
    auto stalled = [&] { return FailureOf([&] { client.Get(server.Base() + "/"); }); };
    auto a = std::async(std::launch::async, stalled);
    auto b = std::async(std::launch::async, stalled);
    ASSERT_TRUE(server.WaitForRequests(2));
    // One Cancel() ends every fetch in progress on this client.
    client.Cancel();
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.get(), "<cancelled>");
    EXPECT_EQ(b.get(), "<cancelled>");
    // The client still works after Cancel(). The stalled connections are gone, so connection 2
    // answers "later".
    EXPECT_EQ(client.Get(server.Base() + "/"), "later");
}

TEST(HttpClientThreads, CancelEndsAHangingConnect) {
    FullBacklog backlog;
    if (!backlog.hangs)
        GTEST_SKIP() << kNoHangingConnect;
    HttpClient client; // the default 120 s connect time-out
    std::promise<void> started;
    auto fetch = std::async(std::launch::async, [&] {
        started.set_value();
        return FailureOf([&] { client.Get(backlog.server.Base() + "/"); });
    });
    // started shows only that the thread began, not that Get is already in its connect.
    started.get_future().wait();
    // The fetch may not be registered yet when Cancel() first runs; repeat until it ends.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fetch.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        client.Cancel();
    ASSERT_EQ(fetch.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), "<cancelled>");
}

// The fetch thread reaches the client through the unique_ptr. Destroying it on another thread
// turns a hang into a failed 5 s wait instead of a stuck test.
TEST(HttpClientThreads, DestructorCancelsAFetchInProgress) {
    ScriptedServer server([](Peer &peer, int) {
        peer.ReadRequest();
        peer.WaitForClientClose();
    });
    auto client = std::make_unique<HttpClient>();
    auto fetch =
        std::async(std::launch::async, [&] { return FailureOf([&] { client->Get(server.Base() + "/"); }); });
    // With the request recorded, the fetch is waiting for a reply that never comes.
    ASSERT_TRUE(server.WaitForRequests(1));
    // The destructor waits for the fetch to leave; the future must then be ready.
    auto destroy = std::async(std::launch::async, [&] { client.reset(); });
    ASSERT_EQ(destroy.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), "<cancelled>");
}

/// A name look-up that is counted and, while held, waits like a resolver sitting out its own time-outs.
class CountedLookUp {
  public:
    // The state lives in a shared_ptr, so a resolver copy that runs on an abandoned look-up thread
    // keeps it alive after this object is gone.
    explicit CountedLookUp(bool held) { state_->held = held; }
    ~CountedLookUp() { Release(); } // an abandoned look-up thread ends too

    Resolver resolver(int port) const {
        // Each call counts itself and wakes the waiters before blocking while held. That order
        // lets WaitUntilAsked see a look-up that is still held.
        return [state = state_, port](const std::string &host, int) {
            {
                std::unique_lock lock(state->mutex);
                ++state->asked;
                state->changed.notify_all();
                // A single condition variable signals both changes, a new request and a release.
                state->changed.wait(lock, [&] { return !state->held; });
            }
            // The port given to resolver() is used; the port the client asked for is ignored.
            return AllNamesTo(port)(host, port);
        };
    }
    int Asked() const {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }
    // Waits at most 5 s and returns false if no look-up came.
    bool WaitUntilAsked() const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 5s, [&] { return state_->asked > 0; });
    }
    // Wakes every held look-up. Nothing sets held again, so a release is final.
    void Release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        bool held = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// The head and part of a body, then nothing until the client goes.
void Stall(Peer &peer, int) {
    // 4 of 100 bytes, then the connection stays open until the client leaves.
    if (peer.ReadRequest())
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    peer.WaitForClientClose();
}

// The cases cross two choices: whether a kept connection exists, and whether the site is a name or
// an address.
TEST(HttpClientStop, RequestedBeforeTheFetchNothingLeavesTheClient) {
    struct Case {
        const char *name;
        bool kept;   // an earlier fetch left a kept-alive connection to the site
        bool byName; // the site is a name the resolver is asked for
    };
    const std::vector<Case> cases = {
        {"NewConnection", false, false},
        {"KeptConnection", true, false},
        {"NameToLookUp", false, true},
        {"NameOfAKeptConnection", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(AlwaysReply(Ok("x")));
        CountedLookUp lookUp(false);
        HttpSettings settings;
        settings.resolver = lookUp.resolver(server.port());
        HttpClient client(settings);
        const std::string address =
            c.byName ? "http://site.example:" + std::to_string(server.port()) + "/" : server.Base() + "/";
        if (c.kept) {
            ASSERT_EQ(client.Get(address), "x");
        }
        // In the kept cases by name, the earlier fetch has already asked the resolver once.
        const int askedBefore = lookUp.Asked();

        std::stop_source source;
        // The stop comes before Get, so the fetch must fail as cancelled without resolving,
        // connecting or sending anything.
        source.request_stop();
        EXPECT_EQ(FailureOf([&] { client.Get(address, source.get_token()); }), "<cancelled>");
        EXPECT_EQ(lookUp.Asked(), askedBefore);
        // Only the earlier fetch's request, and only in the kept cases.
        EXPECT_EQ(server.Requests().size(), c.kept ? 1u : 0u);

        // The fetch after it is served, on the kept connection or the first one the server accepts:
        // one opened by the stopped fetch would have been accepted before it.
        EXPECT_EQ(client.Get(address), "x");
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_EQ(server.Requests().size(), c.kept ? 2u : 1u);
    }
}

TEST(HttpClientStop, RequestedDuringTheFetchEndsItAtOnce) {
    enum class Stage { LookUp, Connect, Response };
    struct Case {
        const char *name;
        Stage stage;
    };
    const std::vector<Case> cases = {
        {"HangingLookUp", Stage::LookUp},
        {"HangingConnect", Stage::Connect},
        {"StalledResponse", Stage::Response},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScriptedServer> server;
        std::optional<FullBacklog> backlog;
        CountedLookUp lookUp(true);
        HttpSettings settings;
        // Each wait far exceeds the 5 s bound below, so only the stop can end the fetch in time.
        settings.readTimeout = kBackgroundReadTimeout; // each wait far longer than the bound below
        std::string address;
        std::function<bool()> reached;
        switch (c.stage) {
        case Stage::LookUp:
            server.emplace(AlwaysReply(Ok("x")));
            settings.resolver = lookUp.resolver(server->port());
            address = "http://site.example:" + std::to_string(server->port()) + "/";
            // The look-up is held, so the fetch sits in the resolver until the stop. The client
            // must end without waiting for it.
            reached = [&] { return lookUp.WaitUntilAsked(); };
            break;
        case Stage::Connect:
            backlog.emplace();
            // Where connect does not hang, this stage is skipped with a printed reason, and the
            // loop goes on to the next case.
            if (!backlog->hangs) {
                std::cout << c.name << " left out: " << kNoHangingConnect << "\n";
                continue;
            }
            address = backlog->server.Base() + "/";
            // Stopped at once: the stop may well come before the fetch has begun.
            reached = [] { return true; };
            break;
        case Stage::Response:
            server.emplace(Stall);
            address = server->Base() + "/";
            // After the request is recorded, Stall sends part of the body and goes silent.
            reached = [&] { return server->WaitForRequests(1); };
            break;
        }
        HttpClient client(settings);
        std::stop_source source;
        auto fetch = std::async(std::launch::async, [&, token = source.get_token()] {
            return FailureOf([&] { client.Get(address, token); });
        });
        ASSERT_TRUE(reached());
        const auto start = std::chrono::steady_clock::now();
        source.request_stop(); // once: no repeating until the fetch has seen it
        const bool ended = fetch.wait_for(5s) == std::future_status::ready;
        // Prints the time from stop to end for reading; it is not checked.
        std::cout
            << c.name << ": stop to fetch's end "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
        // Frees the held look-up thread before the next case. The destructor would also release it
        // if the ASSERT returned early.
        lookUp.Release();
        ASSERT_TRUE(ended);
        EXPECT_EQ(fetch.get(), "<cancelled>");
    }
}

TEST(HttpClientStop, EndsOnlyItsOwnFetch) {
    // Both fetches stall after part of the body; /b is finished once the stopped /a has ended.
    std::promise<void> finishB;
    const std::shared_future<void> finish = finishB.get_future().share();
    // /b sends "some" and then, once finish is set, "-rest": 4 + 5 = 9 bytes, the Content-Length.
    // finish is captured by value, so every connection's script shares it.
    ScriptedServer server([finish](Peer &peer, int) {
        const std::optional<std::string> request = peer.ReadRequest();
        if (!request)
            return;
        peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsome");
        if (request->starts_with("GET /b ") && finish.wait_for(5s) == std::future_status::ready)
            peer.Send("-rest");
        peer.WaitForClientClose();
    });
    HttpClient client;
    std::stop_source stopA;
    std::stop_source neverStopped;
    auto a = std::async(std::launch::async, [&, token = stopA.get_token()] {
        return FailureOf([&] { client.Get(server.Base() + "/a", token); });
    });
    auto b = std::async(std::launch::async, [&, token = neverStopped.get_token()] {
        return client.Get(server.Base() + "/b", token);
    });
    ASSERT_TRUE(server.WaitForRequests(2));
    // Only /a's token is stopped.
    stopA.request_stop();
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.get(), "<cancelled>");
    // /b is let finish only after /a has ended, so a complete "some-rest" shows that the stop left
    // /b alone.
    finishB.set_value();
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(b.get(), "some-rest");
}

TEST(HttpClientStop, ATokenNeverStoppedChangesNothing) {
    ScriptedServer server(AlwaysReply(Ok("x")));
    HttpClient client;
    std::stop_source source;
    EXPECT_EQ(client.Get(server.Base() + "/", source.get_token()), "x");
    EXPECT_EQ(client.Get(server.Base() + "/", source.get_token()), "x");
    // A stop after the fetch has ended leaves its kept connection alone.
    source.request_stop();
    EXPECT_EQ(client.Get(server.Base() + "/"), "x");
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 3u);

    // Cancel() still reaches a fetch that has a token of its own.
    ScriptedServer stalling(Stall);
    std::stop_source live;
    auto fetch = std::async(std::launch::async, [&, token = live.get_token()] {
        return FailureOf([&] { client.Get(stalling.Base() + "/", token); });
    });
    ASSERT_TRUE(stalling.WaitForRequests(1));
    client.Cancel();
    ASSERT_EQ(fetch.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fetch.get(), "<cancelled>");
}

} // namespace
} // namespace korvex
