#include "http_client.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <future>

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScriptedServer;

std::string Ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

/// A server that answers every request on every connection with the same reply, keeping connections open.
ScriptedServer::Script AlwaysReply(std::string reply) {
    return [reply](Peer &peer, int) {
        while (peer.ReadRequest())
            peer.Send(reply);
    };
}

std::string ExpectedRequest(const std::string &target, const std::string &host, const std::string &cookie = {}) {
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nContent-Type: text/html\r\nHost: " + host +
                          "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookie.empty())
        request += "Cookie: " + cookie + "\r\n";
    return request + "\r\n";
}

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
    ScriptedServer server(AlwaysReply(Ok("x")));
    HttpClient client;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(client.Get("http://" + hostPort + c.suffix), "x");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(requests[i], ExpectedRequest(cases[i].target, hostPort));
}

TEST(HttpClientRequest, LocalhostNamesReachLoopbackAndKeepTheirSpelling) {
    ScriptedServer server(AlwaysReply(Ok("here")));
    HttpClient client;
    const std::string port = std::to_string(server.port());
    for (const std::string host : {"localhost", "www.Korvex.localhost"}) {
        EXPECT_EQ(client.Get("http://" + host + ":" + port + "/p"), "here");
        EXPECT_EQ(server.Requests().back(), ExpectedRequest("/p", host + ":" + port));
    }
}

struct ReplyCase {
    const char *name;
    std::string reply;   // sent after the request, then the server closes
    std::string body;    // expected body when error is empty
    std::string error;   // expected FetchError text
    bool hold = false;   // keep the connection open after the reply instead of closing it
};

void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class HttpClientReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HttpClientReply, BodyOrFailure) {
    const ReplyCase &c = GetParam();
    ScriptedServer server([&](Peer &peer, int) {
        if (!peer.ReadRequest())
            return;
        peer.Send(c.reply);
        if (c.hold)
            peer.WaitForClientClose();
    });
    HttpSettings settings;
    settings.errorBodyWait = 200ms;
    HttpClient client(settings);
    if (c.error.empty()) {
        EXPECT_EQ(client.Get(server.Base() + "/"), c.body);
    } else {
        try {
            client.Get(server.Base() + "/");
            ADD_FAILURE() << "fetch succeeded";
        } catch (const FetchError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

const std::string kLongValue(16384 - std::string("X: ").size() - 1, 'v'); // a header line of 16 384 bytes with CR

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientReply,
    ::testing::Values(
        ReplyCase{"ContentLength", Ok("hello"), "hello", ""},
        ReplyCase{"EmptyBody", Ok(""), "", ""},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1A\r\n"
                  " abcdefghijklmnopqrstuvwxy\r\n0\r\nTrailer: t\r\n\r\n",
                  "hello abcdefghijklmnopqrstuvwxy", ""},
        ReplyCase{"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", "all of it", ""},
        ReplyCase{"LfOnlyLines", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", "abc", ""},
        ReplyCase{"InterimContinue", "HTTP/1.1 100 Continue\r\n\r\n" + Ok("after"), "after", ""},
        ReplyCase{"PartialBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd", ""},
        ReplyCase{"BytesAsReceived", Ok(std::string("\xC0\xE1\0\r\n", 5)), std::string("\xC0\xE1\0\r\n", 5), ""},
        ReplyCase{"LineAtLimit", "HTTP/1.1 200 OK\r\nX: " + kLongValue + "\r\nContent-Length: 2\r\n\r\nok", "ok",
                  ""},
        ReplyCase{"LineOverLimit", "HTTP/1.1 200 OK\r\nX: " + kLongValue + "v\r\nContent-Length: 2\r\n\r\nok", "",
                  "Max line length exceeded."},
        ReplyCase{"Redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", "",
                  "HTTP/1.1 302 Found"},
        ReplyCase{"SuccessWithLocation", "HTTP/1.1 201 Created\r\nLocation: /new\r\nContent-Length: 2\r\n\r\nok", "",
                  "HTTP/1.1 201 Created"},
        ReplyCase{"NotFoundWithBody", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here.", "",
                  "HTTP/1.1 404 Not Found"},
        ReplyCase{"ErrorBodyStalls", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npart", "", "Read Timeout",
                  true},
        ReplyCase{"ErrorBodyCutShort", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npart", "",
                  "HTTP/1.1 500 Oops"},
        ReplyCase{"ErrorWithoutBodyLength", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\nno", "",
                  "HTTP/1.1 403 Forbidden"},
        ReplyCase{"ClosedInHeaders", "HTTP/1.1 200 OK\r\nContent-Len", "", "Connection Closed Gracefully."},
        ReplyCase{"ClosedBeforeAnyByte", "", "", "Connection Closed Gracefully."}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace korvex
