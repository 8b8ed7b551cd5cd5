// The client against servers that never stop, drip, or vanish, and networks where addresses
// swallow handshakes or look-ups hang.
#include "core/http/client.h"
#include "core/http/cookies.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <future>
#include <iostream>

namespace korvex {

using http::FetchCancelled;
using http::FetchError;
using http::HttpClient;
using http::HttpSettings;
using http::InterleaveFamilies;
using http::Resolution;
using http::ResolveLiteral;
using http::Resolver;
using http::SocketAddress;
namespace {

using namespace std::chrono_literals;
using testing::FullBacklog;
using testing::kNoHangingConnect;
using testing::Peer;
using testing::ScriptedServer;

// Runs the fetch and reduces its result to one comparable string: a returned body gets the prefix
// "body:", a FetchCancelled becomes "<cancelled>", and a FetchError becomes its message.
// FetchCancelled is checked first. Any other exception leaves this function and fails the test.
template <typename F> std::string Outcome(F &&fetch) {
    try {
        return "body:" + fetch();
    } catch (const FetchCancelled &) {
        return "<cancelled>";
    } catch (const FetchError &e) {
        return e.what();
    }
}

// Each case sends its head once and then repeats its unit without end. The client must stop at the
// expected limit with that message, and it must also close the socket. A non-2xx status must end
// the fetch with its status line, even while an oversized body is still arriving.
TEST(HttpClientEndless, EachLimitEndsTheFetchAndDropsTheConnection) {
    struct Case {
        const char *name;
        std::string head; // sent once
        std::string unit; // then sent again and again until the client hangs up
        std::string outcome;
    };
    const std::string kilobyte(1024, 'k');
    const std::vector<Case> cases = {
        {"HeaderLines", "HTTP/1.1 200 OK\r\n", "X-Filler: " + kilobyte + "\r\n",
         "Response headers too large."},
        {"SetCookieLines", "HTTP/1.1 200 OK\r\n", "Set-Cookie: c" + kilobyte + "=v\r\n",
         "Response headers too large."},
        {"InterimResponses", "", "HTTP/1.1 100 Continue\r\n\r\n", "Response headers too large."},
        {"StatusLineWithoutEnd", "HTTP/1.1 200 ", kilobyte, "Max line length exceeded."},
        {"BodyOfHugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", kilobyte,
         "Response too large."},
        {"ChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + kilobyte + "\r\n", "Response too large."},
        {"BodyUntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kilobyte, "Response too large."},
        // One byte of body a chunk: the extensions, not the body, must meet a limit.
        {"ChunkExtensions", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1;" + std::string(16000, 'e') + "\r\nx\r\n", "Response headers too large."},
        {"RefusedBody", "HTTP/1.1 404 Not Found\r\nContent-Length: 999999999999\r\n\r\n", kilobyte,
         "HTTP/1.1 404 Not Found"},
        {"RefusedChunkedBody", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + kilobyte + "\r\n", "HTTP/1.1 500 Oops"},
        {"RefusedChunkSizeLine", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n1", kilobyte,
         "HTTP/1.1 404 Not Found"},
    };
    // With a 64 KiB head limit, the HeaderLines unit of 1036 bytes (10 + 1024 + 2) passes the
    // limit after about 64 repeats. A Content-Length of 999999999999 is far past the 1 MiB body
    // limit before any body byte arrives.
    HttpSettings settings;
    settings.maxHeadSize = 64 * 1024;
    settings.maxBodySize = 1024 * 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written by the server's thread and read by the test thread, so it must be atomic.
        std::atomic<bool> clientHungUp{false};
        ScriptedServer server([&](Peer &peer, int) {
            // If the request can't be read or the head can't be sent, the handler returns without
            // ever setting clientHungUp, so the check below fails.
            if (!peer.ReadRequest() || !peer.Send(c.head))
                return;
            // Bounded: far past every limit above, yet the client must hang up long before.
            for (std::size_t sent = 0; sent < (64u << 20); sent += c.unit.size())
                if (!peer.Send(c.unit)) {
                    // A failed send is the only sign the server gets that the client closed the
                    // connection.
                    clientHungUp = true;
                    return;
                }
        });
        HttpClient client(settings);
        EXPECT_EQ(Outcome([&] { return client.Get(server.Base() + "/"); }), c.outcome);
        // The connection is closed, not kept: the server's sending fails.
        for (const auto deadline = std::chrono::steady_clock::now() + 5s;
             !clientHungUp && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(clientHungUp);
    }
}

// The body "drips" is 5 bytes, matching Content-Length: 5, and the server sends it one byte each
// interval.
TEST(HttpClientEndless, DrippingServers) {
    struct Case {
        const char *name;
        std::string head;
        std::chrono::milliseconds interval; // between the body's bytes
        std::string outcome;
    };
    // Each wait of a refused body is 300 ms here; a server that drips faster keeps it going.
    const std::vector<Case> cases = {
        {"AcceptedWaitsAsLongAsItTakes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 400ms, "body:drips"},
        {"RefusedWithinEachWait", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 100ms,
         "HTTP/1.1 404 Not Found"},
        {"RefusedSlowerThanAWait", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 1000ms,
         "Read Timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](Peer &peer, int) {
            if (!peer.ReadRequest() || !peer.Send(c.head))
                return;
            for (char byte : std::string("drips")) {
                // Between bytes the server waits the case's interval through WaitForClientClose.
                // It stops sending once that call returns true or a send fails.
                if (peer.WaitForClientClose(c.interval) || !peer.Send(std::string(1, byte)))
                    return;
            }
            // After the last byte the server holds the connection until the client closes it.
            peer.WaitForClientClose();
        });
        HttpSettings settings;
        // Only refused bodies are held to this wait. A 200 dripping every 400 ms still yields
        // "body:drips". A 404 dripping every 100 ms is read to its end and reported by status
        // line. A 404 dripping every 1000 ms ends in "Read Timeout".
        settings.errorBodyWait = 300ms;
        HttpClient client(settings);
        EXPECT_EQ(Outcome([&] { return client.Get(server.Base() + "/"); }), c.outcome);
    }
}

// Each response sets a new cookie name on the same host. The jar must drop the oldest names and
// keep the newest ones in arrival order.
TEST(HttpClientEndless, CookieStoreStaysAtItsBoundOverTenThousandResponses) {
    constexpr int kResponses = 10000;
    ScriptedServer server([](Peer &peer, int) {
        // i counts the responses sent by this handler call, so cookie names run n0, n1, … along
        // the connection.
        for (int i = 0; peer.ReadRequest(); ++i)
            peer.Send("HTTP/1.1 200 OK\r\nSet-Cookie: n" + std::to_string(i) +
                      "=1\r\nContent-Length: 0\r\n\r\n");
    });
    HttpClient client;
    for (int i = 0; i < kResponses; ++i)
        ASSERT_EQ(client.Get(server.Base() + "/"), "");
    // This extra request carries the jar's state after all 10000 Set-Cookie lines have been
    // stored.
    client.Get(server.Base() + "/");
    // The last request carries exactly the newest cookies, in their order of arrival.
    std::string expected;
    // With a bound of 50, for example, the expected header would be "n9950=1; n9951=1; …;
    // n9999=1".
    for (int i = kResponses - static_cast<int>(http::CookieJar::kMaxCookiesPerDomain); i < kResponses; ++i)
        expected += (expected.empty() ? "" : "; ") + ("n" + std::to_string(i)) + "=1";
    const std::string last = server.Requests().back();
    const auto from = last.find("Cookie: ");
    ASSERT_NE(from, std::string::npos);
    // The offset 8 is the length of "Cookie: ". The substring runs from there to the end of that
    // header line.
    EXPECT_EQ(last.substr(from + 8, last.find("\r\n", from) - from - 8), expected);
}

// If the literal fails to parse, EXPECT_TRUE records a failure without stopping the test, and the
// default address is returned.
SocketAddress LoopbackPort(int port) {
    SocketAddress address;
    EXPECT_TRUE(ResolveLiteral("127.0.0.1", port, address));
    return address;
}

// The cases show the order: start with the family of the first address, alternate families while
// both have addresses left, then append the rest in their given order. An empty input yields an
// empty output.
TEST(HttpResolver, InterleavesFamiliesInTheResolversOrder) {
    const auto v4 = [](int port) { return LoopbackPort(port); };
    const auto v6 = [](int port) {
        SocketAddress address;
        EXPECT_TRUE(ResolveLiteral("::1", port, address));
        return address;
    };
    struct Case {
        std::vector<SocketAddress> given;
        std::vector<std::pair<int, int>> order; // family and port
    };
    const std::vector<Case> cases = {
        {{v6(1), v6(2), v4(3), v4(4)}, {{AF_INET6, 1}, {AF_INET, 3}, {AF_INET6, 2}, {AF_INET, 4}}},
        {{v4(1), v6(2), v6(3), v6(4)}, {{AF_INET, 1}, {AF_INET6, 2}, {AF_INET6, 3}, {AF_INET6, 4}}},
        {{v4(1), v4(2)}, {{AF_INET, 1}, {AF_INET, 2}}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<int, int>> order;
        for (const SocketAddress &a : InterleaveFamilies(c.given))
            order.emplace_back(a.family(), ntohs(reinterpret_cast<const sockaddr_in &>(a.storage).sin_port));
        EXPECT_EQ(order, c.order);
    }
}

/// A resolver that hands out fixed answers and records what it was asked.
struct FixedResolver {
    Resolution answer;
    // Held by shared_ptr so every copy of the resolver lambda appends to the same log the test
    // reads.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    Resolver resolver() const {
        // answer is copied when resolver() is called, so each test sets answer before asking for
        // the resolver.
        return [answer = answer, asked = asked](const std::string &host, int port) {
            asked->push_back(host + ":" + std::to_string(port));
            return answer;
        };
    }
};

// The client must move on from an address whose connect hangs or is refused, and still ask the
// resolver only once. The test is skipped when backlog.hangs is false.
TEST(HttpClientConnect, EachResolvedAddressInTurn) {
    FullBacklog backlog;
    if (!backlog.hangs)
        GTEST_SKIP() << kNoHangingConnect;
    ScriptedServer working([](Peer &peer, int) {
        while (peer.ReadRequest())
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    int refusedPort;
    {
        // The server is destroyed at the closing brace, so nothing listens on its port afterwards.
        // Connecting there is expected to be refused.
        ScriptedServer closed(nullptr);
        refusedPort = closed.port();
    }
    const SocketAddress hanging = LoopbackPort(backlog.server.port());
    const SocketAddress refused = LoopbackPort(refusedPort);
    const SocketAddress answers = LoopbackPort(working.port());
    struct Case {
        const char *name;
        std::vector<SocketAddress> addresses;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"HangingThenWorking", {hanging, answers}, "body:ok"},
        {"RefusedThenWorking", {refused, answers}, "body:ok"},
        {"HangingRefusedWorking", {hanging, refused, answers}, "body:ok"},
        {"AllRefused", {refused, refused}, "Socket Error # 10061\r\nConnection refused."},
        {"AllHanging", {hanging, hanging}, "Connect timed out."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixedResolver fixed;
        fixed.answer.addresses = c.addresses;
        HttpSettings settings;
        // Spent whole on the first address, this budget would end every case in a time-out.
        settings.connectTimeout = 2s;
        settings.resolver = fixed.resolver();
        HttpClient client(settings);
        const auto start = std::chrono::steady_clock::now();
        // The port of the address is the resolver's business; the one asked for is passed on.
        EXPECT_EQ(Outcome([&] { return client.Get("http://www.korvex.example:8080/"); }), c.outcome);
        // The time each case takes is printed for inspection only and is never asserted.
        std::cout
            << c.name << ": "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
        // The resolver gets the URL's host and port 8080 exactly once, whatever the cases'
        // addresses contain.
        EXPECT_EQ(*fixed.asked, std::vector<std::string>{"www.korvex.example:8080"});
    }
}

// The first three answers reach the resolver and fail with a host-not-found error: EAI_NONAME and
// an empty Resolution give 11001, EAI_AGAIN gives 11002. An IP literal and a .localhost name reach
// the server without calling the resolver, even though its answer would fail.
TEST(HttpClientConnect, ResolverFailuresAndNamesItIsNeverAskedFor) {
    ScriptedServer server([](Peer &peer, int) {
        while (peer.ReadRequest())
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    struct Case {
        const char *name;
        Resolution answer;
        std::string host;
        std::string outcome;
        bool asked;
    };
    const std::string port = std::to_string(server.port());
    const std::vector<Case> cases = {
        {"NoSuchName", {EAI_NONAME, 0, {}}, "a.example", "Socket Error # 11001\r\nHost not found.", true},
        {"TryAgain",
         {EAI_AGAIN, 0, {}},
         "a.example",
         "Socket Error # 11002\r\nNon-authoritative host not found.",
         true},
        {"NoAddresses", {}, "a.example", "Socket Error # 11001\r\nHost not found.", true},
        {"Literal", {EAI_NONAME, 0, {}}, "127.0.0.1", "body:ok", false},
        {"LocalhostName", {EAI_NONAME, 0, {}}, "www.korvex.localhost", "body:ok", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixedResolver fixed;
        fixed.answer = c.answer;
        HttpSettings settings;
        settings.resolver = fixed.resolver();
        HttpClient client(settings);
        EXPECT_EQ(Outcome([&] { return client.Get("http://" + c.host + ":" + port + "/"); }), c.outcome);
        // The log shows whether the resolver was called: once, or not at all.
        EXPECT_EQ(fixed.asked->size(), c.asked ? 1u : 0u);
    }
}

/// Held shut until the test opens it; shared with look-ups that may outlive their client.
struct Gate {
    // Guards both flags. changed is signalled when the resolver enters and when Open is called.
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the resolver so the test knows the look-up is under way before it cancels.
    bool entered = false;
    bool open = false;

    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Both the cancel and the destroy runs must end the fetch as cancelled within 5 s while the
// resolver is still blocked. Gate is held by shared_ptr so the blocked lambda stays valid after
// the client is gone.
TEST(HttpClientConnect, CancelAndDestructionDoNotWaitForAHangingLookUp) {
    ScriptedServer server([](Peer &peer, int) {
        while (peer.ReadRequest())
            peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlater");
    });
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "cancel");
        auto gate = std::make_shared<Gate>();
        HttpSettings settings;
        const int port = server.port();
        settings.resolver = [gate, port](const std::string &, int) {
            std::unique_lock lock(gate->mutex);
            gate->entered = true;
            gate->changed.notify_all();
            // The resolver blocks here until Open is called, however long the client waits.
            gate->changed.wait(lock, [&] { return gate->open; }); // like a resolver's own long time-outs
            Resolution resolution;
            resolution.addresses.push_back(LoopbackPort(port));
            return resolution;
        };
        auto client = std::make_unique<HttpClient>(settings);
        auto fetch = std::async(std::launch::async, [&] {
            return Outcome([&] { return client->Get("http://hangs.example/"); });
        });
        {
            std::unique_lock lock(gate->mutex);
            // Cancelling only after the resolver has entered makes sure the cancel lands during
            // the look-up, not before it.
            ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
        }
        const auto start = std::chrono::steady_clock::now();
        // Cancel or destruction runs on its own thread, so if it blocks, wait_for reports that
        // instead of hanging the test.
        auto stop = std::async(std::launch::async, [&] {
            if (destroy)
                client.reset();
            else
                client->Cancel();
        });
        const bool ended =
            stop.wait_for(5s) == std::future_status::ready && fetch.wait_for(5s) == std::future_status::ready;
        std::cout
            << (destroy ? "destruction" : "cancel") << " to fetch's end: "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
            << " ms, the look-up still hanging\n";
        // The gate opens before the ASSERT, so the blocked resolver thread can finish even if the
        // test returns early here.
        gate->Open();
        ASSERT_TRUE(ended);
        EXPECT_EQ(fetch.get(), "<cancelled>");
        if (!destroy) { // the client is still fine for later fetches
            // With the gate now open, the resolver returns the server's loopback address at once,
            // so a new fetch gets the body "later".
            EXPECT_EQ(Outcome([&] { return client->Get("http://hangs.example/"); }), "body:later");
        }
    }
}

} // namespace
} // namespace korvex
