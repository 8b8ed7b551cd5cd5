/*
 * Checks the HTTP pieces one by one: address parsing and the Host header, socket error texts, the
 * incremental response parser, and the cookie jar. Most tests are tables of cases run in a loop
 * under SCOPED_TRACE, so a failure names its case. The response parser tests feed one response in
 * pieces of several sizes: through Feed, or, via ParseInPieces, by writing body bytes straight
 * into the span BodyRoom offers and reporting them with BodyWritten. Whatever the schedule, the
 * error, body and keep-alive outcome must not change. The cookie tests pass an explicit time to
 * Store and HeaderFor, so expiry and least-recently-used eviction can be checked without waiting.
 */
#include "core/http/client.h"
#include "core/http/cookies.h"
#include "core/http/response_parser.h"
#include "core/http/socket_error.h"
#include "core/http/url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <netdb.h>
#include <optional>
#include <span>

namespace korvex::http {

using http::FetchError;
namespace {

// Port 80 is dropped from the Host header and any other port is kept. The scheme matches in any
// case, backslashes become slashes, and the fragment is cut from the target.
TEST(HttpAddress, HostHeaderCarriesThePortOnlyWhenNot80) {
    struct Case {
        std::string address;
        std::string host;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"http://korvex.ru/", "korvex.ru", "/"},
        {"http://korvex.ru:80/x", "korvex.ru", "/x"},
        {"HTTP://www.korvex.ru:8080", "www.korvex.ru:8080", "/"},
        {"http://korvex.ru\\users\\a.php?n=1#top", "korvex.ru", "/users/a.php?n=1"},
        {"http://[::1]:81/v6", "[::1]:81", "/v6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const RequestAddress parsed = ParseAddress(c.address);
        EXPECT_EQ(HostHeaderValue(parsed), c.host);
        EXPECT_EQ(parsed.target, c.target);
    }
    // An empty host, port 0, a port above 65535, a port with a non-digit and a scheme other than
    // http must each throw FetchError rather than yield an address.
    for (const std::string bad :
         {"http:///x", "http://host:0/", "http://host:70000/", "http://host:8a/", "ftp://host/"})
        EXPECT_THROW(ParseAddress(bad), FetchError) << bad;
}

// Each errno or resolver code is first mapped to its Winsock number, and the message is built from
// that number. EPIPE must read like ECONNRESET. EAI_SYSTEM takes its number from the errno given
// beside it.
TEST(HttpSocketError, MessagesUseTheWinsockNumbers) {
    struct Case {
        int code;
        std::string message;
    };
    // The last case has a number but no known text, so its message ends right after the CR LF.
    const std::vector<Case> cases = {
        {WinsockCodeForErrno(ECONNREFUSED), "Socket Error # 10061\r\nConnection refused."},
        {WinsockCodeForErrno(ETIMEDOUT), "Socket Error # 10060\r\nConnection timed out."},
        {WinsockCodeForErrno(ECONNRESET), "Socket Error # 10054\r\nConnection reset by peer."},
        {WinsockCodeForErrno(EPIPE), "Socket Error # 10054\r\nConnection reset by peer."},
        {WinsockCodeForErrno(EHOSTUNREACH), "Socket Error # 10065\r\nNo route to host."},
        {WinsockCodeForErrno(ENETUNREACH), "Socket Error # 10051\r\nNetwork is unreachable."},
        {WinsockCodeForErrno(ENETDOWN), "Socket Error # 10050\r\nNetwork is down."},
        {WinsockCodeForErrno(ECONNABORTED), "Socket Error # 10053\r\nSoftware caused connection abort."},
        {WinsockCodeForResolver(EAI_NONAME, 0), "Socket Error # 11001\r\nHost not found."},
        {WinsockCodeForResolver(EAI_AGAIN, 0), "Socket Error # 11002\r\nNon-authoritative host not found."},
        {WinsockCodeForResolver(EAI_SYSTEM, ECONNREFUSED), "Socket Error # 10061\r\nConnection refused."},
        {WinsockCodeForErrno(EADDRINUSE), "Socket Error # 10048\r\n"}, // no text of its own
    };
    for (const Case &c : cases)
        EXPECT_EQ(SocketErrorMessage(c.code), c.message);
}

// Snapshot of a parser after a run; used adds up the bytes Feed reported as taken and the bytes
// written into the body room.
struct Parsed {
    bool complete = false;
    bool failed = false;
    std::string error;
    std::string body;
    bool keepAlive = false;
    std::size_t used = 0;
};

/// intoRoom reads as the client does: body bytes straight into the parser's room where it offers one.
Parsed ParseInPieces(std::string_view bytes, std::size_t piece, bool closeAtEnd, bool intoRoom = false) {
    // 64 is the line length that the LineAtLimit and LineOverLimit cases below sit at and just
    // past.
    ResponseParser parser(64);
    Parsed result;
    // Feeding stops once the parser is complete or has failed, so bytes past the end of the
    // response are never offered.
    for (std::size_t at = 0; at < bytes.size() && !parser.complete() && !parser.failed();) {
        // An empty span stands for no room, and the piece then goes through Feed, as it does for
        // every head, chunk line and refused body.
        const std::span<char> room = intoRoom ? parser.BodyRoom() : std::span<char>();
        // A piece is capped at the room's size so the copy never runs past it: with pieces of 3
        // and 2 bytes of room left, only 2 bytes go in.
        const std::string_view next = bytes.substr(at, room.empty() ? piece : std::min(piece, room.size()));
        std::size_t used = next.size();
        if (room.empty()) {
            // Feed may take fewer bytes than offered when the response ends inside the piece; at
            // still moves past the whole piece, but the loop ends because the parser is complete.
            used = parser.Feed(next);
        } else {
            std::copy(next.begin(), next.end(), room.begin());
            // The parser learns of bytes written into its room only through BodyWritten, so the
            // copy must come first.
            parser.BodyWritten(next.size());
        }
        result.used += used;
        at += next.size();
    }
    // Close marks the end of the stream, which ends bodies delimited by close and exposes heads or
    // bodies that were cut short.
    if (closeAtEnd)
        parser.Close();
    result.complete = parser.complete();
    result.failed = parser.failed();
    result.error = parser.error();
    result.body = parser.body();
    result.keepAlive = parser.keepAlive();
    return result;
}

// Every case ends with one response; "Refused" cases answer with an error status whose body is
// read and thrown away.
TEST(HttpResponseParser, SameResultWhateverTheBytesArriveIn) {
    struct Case {
        const char *name;
        std::string bytes;
        bool close;
        std::string body;
        std::string error;
        bool keepAlive;
    };
    const std::string line64(64 - 4, 'x'); // "X: " + value + CR = 64 bytes
    const std::vector<Case> cases = {
        {"Chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n3;e\r\ncde\r\n0\r\n\r\n",
         false, "abcde", "", true},
        {"Interim",
         "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 102 P\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
         "1\r\n\r\nz",
         false, "z", "", true},
        {"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, "", "", true},
        {"FoldedHeader", "HTTP/1.1 200 OK\r\nConnection:\r\n close\r\nContent-Length: 1\r\n\r\nq", false, "q",
         "", false},
        {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nrest", true, "rest", "", false},
        {"CutShort", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nrest", true, "rest", "", false},
        {"RefusedBodyDropped", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, "", "",
         true},
        {"LineAtLimit", "HTTP/1.1 200 OK\r\nX: " + line64 + "\r\n\r\n", true, "", "", false},
        {"LineOverLimit", "HTTP/1.1 200 OK\r\nX: " + line64 + "x\r\n\r\n", false, "", kMaxLineLengthExceeded,
         false},
        {"LfLineOverLimit", "HTTP/1.1 200 OK\nX: " + line64 + "xx\n\n", false, "", kMaxLineLengthExceeded,
         false},
        {"ChunkSizeGarbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "",
         kMalformedChunk, false},
        {"HeadCutShort", "HTTP/1.1 200 OK\r\nContent-Le", true, "", kConnectionClosedGracefully, false},
        // Framings that readers take two ways fail rather than give one of the two answers.
        {"FoldBeforeTheFirstHeader", "HTTP/1.1 200 OK\r\n Content-Length: 2\r\n\r\nab", true, "",
         kInvalidResponse, false},
        {"TabFoldBeforeTheFirstHeader", "HTTP/1.1 200 OK\n\tX: 1\nContent-Length: 2\n\nab", true, "",
         kInvalidResponse, false},
        {"SpaceBeforeTheColon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nab", true, "", kInvalidResponse,
         false},
        {"TabBeforeTheColon", "HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length\t: 2\r\n\r\nab", true, "",
         kInvalidResponse, false},
        {"TwoCodingFields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\ntransfer-encoding: "
         "chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
         true, "", kInvalidResponse, false},
        {"ChunkDataLongerThanItsSize",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", true, "",
         kMalformedChunk, false},
        {"SixteenDigitChunkSize",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000003\r\nabc\r\n0\r\n\r\n", false,
         "abc", "", true},
        {"SeventeenDigitChunkSize",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000003\r\nabc\r\n0\r\n\r\n", true,
         "", kMalformedChunk, false},
        // A fold after a header still continues it.
        {"FoldAfterAHeader", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 1\r\n\r\nq", false, "q", "",
         true},
    };
    // Each case runs six ways: pieces of 1, 7 and the whole input through Feed, then 1, 3 and the
    // whole input with body bytes written into the room.
    for (const Case &c : cases) {
        for (const auto &[piece, intoRoom] :
             std::vector<std::pair<std::size_t, bool>>{{1, false},
                                                       {7, false},
                                                       {c.bytes.size(), false},
                                                       {1, true},
                                                       {3, true},
                                                       {c.bytes.size(), true}}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece) +
                         (intoRoom ? ", body into the room" : ""));
            const Parsed p = ParseInPieces(c.bytes, piece, c.close, intoRoom);
            EXPECT_EQ(p.error, c.error);
            EXPECT_EQ(p.failed, !c.error.empty());
            if (c.error.empty()) {
                EXPECT_TRUE(p.complete);
                EXPECT_EQ(p.body, c.body);
                EXPECT_EQ(p.keepAlive, c.keepAlive);
                // With no Close needed, the response must end exactly at the last byte, so every
                // byte must be reported as used.
                if (!c.close) {
                    EXPECT_EQ(p.used, c.bytes.size());
                }
            }
        }
    }
}

// The cases treat 100 as the limit on head bytes and 10 as the limit on body bytes.
TEST(HttpResponseParser, LimitsHoldWhateverTheBytesArriveIn) {
    const ResponseLimits limits{90, 100, 10};
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n"; // 19 bytes
    // The filler is 81 bytes: "X: ", 76 h's and CR LF. The 5 subtracted is the "X: " and CR LF,
    // and the 19 is the status line with its CR LF (17) plus the blank line (2). So status line,
    // filler and blank line come to exactly 100.
    const std::string filler = "X: " + std::string(100 - 19 - 5, 'h') + "\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string refusedChunked = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *name;
        std::string bytes;
        bool close;
        std::string error;  // empty: complete
        std::string status; // expected status line when complete
        std::string body;
        bool keepAlive;
    };
    // InterimCounted: four 25-byte "100 Continue" heads already make 100 bytes, so the final
    // 19-byte head goes over. Interim heads count toward the one head limit.
    const std::vector<Case> cases = {
        {"HeadAtLimit", "HTTP/1.1 200 OK\r\n" + filler + "\r\n", true, "", "HTTP/1.1 200 OK", "", false},
        {"HeadOverLimit", "HTTP/1.1 200 OK\r\n" + filler + "X\r\n", false, kHeadTooLarge, "", "", false},
        {"InterimCounted",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
         false, kHeadTooLarge, "", "", false},
        {"TrailersCounted", chunked + "0\r\n" + filler + filler + "\r\n", false, kHeadTooLarge, "", "",
         false},
        {"BodyAtLimit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, "",
         "HTTP/1.1 200 OK", "0123456789", true},
        {"LengthOverLimit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A", false, kBodyTooLarge,
         "", "", false},
        {"ChunkedOverLimit", chunked + "6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n", false, kBodyTooLarge, "", "",
         false},
        {"UntilCloseOverLimit", head + "0123456789A", true, kBodyTooLarge, "", "", false},
        {"RefusedDrainedToLimit", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789", false, "",
         "HTTP/1.1 404 Not Found", "", true},
        {"RefusedPastLimit", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n0123456789A", false, "",
         "HTTP/1.1 404 Not Found", "", false},
        {"RefusedChunkedPastLimit", refusedChunked + "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", false, "",
         "HTTP/1.1 404 Not Found", "", false},
        {"RefusedBadChunk", refusedChunked + "zz\r\n", false, "", "HTTP/1.1 404 Not Found", "", false},
        {"RefusedLongChunkLine", refusedChunked + std::string(100, '1') + "\r\n", false, "",
         "HTTP/1.1 404 Not Found", "", false},
        {"RefusedCutShort", "HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\nabc", true, "",
         "HTTP/1.1 500 Oops", "", false},
        {"AcceptedLongChunkLine", chunked + std::string(100, '1') + "\r\n", false, kMaxLineLengthExceeded, "",
         "", false},
        {"EmptyStatusLine", "\r\nHTTP/1.1 200 OK\r\n\r\n", false, kInvalidResponse, "", "", false},
        {"ControlBytes", "HTTP/1.1 400 \x1b[2J\x7f\tx\r\n\r\n", true, "", "HTTP/1.1 400 ?[2J?\tx", "", false},
        {"CarriageReturnInside", "HTTP/1.1 400 a\rb\r\n\r\n", true, "", "HTTP/1.1 400 a?b", "", false},
        // What chunk lines carry beside the size counts as head; the sizes and line ends do not.
        {"ChunkExtensionsCounted",
         chunked + "1;" + std::string(40, 'e') + "\r\nx\r\n1;" + std::string(40, 'e') + "\r\ny\r\n0\r\n\r\n",
         false, kHeadTooLarge, "", "", false},
        {"JunkAfterChunkData", chunked + "1\r\nx" + std::string(40, 'j') + "\r\n0\r\n\r\n", false,
         kMalformedChunk, "", "", false},
        {"RefusedChunkDataLongerThanItsSize", refusedChunked + "1\r\nxy\r\n0\r\n\r\n", false, "",
         "HTTP/1.1 404 Not Found", "", false},
        // The largest size 16 digits can say: the body limit ends it, not an overflow.
        {"LargestChunkSizeOverLimit", chunked + "FFFFFFFFFFFFFFFF\r\n0123456789A", false, kBodyTooLarge, "",
         "", false},
        {"SixteenDigitSizeAtLimit", chunked + "000000000000000a\r\n0123456789\r\n0\r\n\r\n", false, "",
         "HTTP/1.1 200 OK", "0123456789", true},
        {"BareChunkLinesFree",
         chunked +
             [] {
                 std::string chunks;
                 for (int i = 0; i < 10; ++i)
                     chunks += "1\r\nx\r\n";
                 return chunks;
             }() +
             "0\r\n\r\n",
         false, "", "HTTP/1.1 200 OK", "xxxxxxxxxx", true},
        {"LengthBesideChunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\n\r\n",
         false, "", "HTTP/1.1 200 OK", "q", false},
    };
    for (const Case &c : cases) {
        // Each case is fed in pieces of 1 byte, 7 bytes, and all at once.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            ResponseParser parser(limits);
            for (std::size_t at = 0; at < c.bytes.size() && !parser.complete() && !parser.failed();
                 at += piece)
                parser.Feed(std::string_view(c.bytes).substr(at, piece));
            if (c.close)
                parser.Close();
            EXPECT_EQ(parser.error(), c.error);
            // Success here means a complete response; a refused or truncated one still counts as
            // complete.
            EXPECT_EQ(parser.complete(), c.error.empty());
            if (!c.error.empty())
                continue;
            EXPECT_EQ(parser.statusLine(), c.status);
            EXPECT_EQ(parser.body(), c.body);
            EXPECT_EQ(parser.keepAlive(), c.keepAlive);
        }
    }
}

TEST(HttpResponseParser, BodyBufferNeverOutgrowsTheLimit) {
    // Growth by doubling would reserve up to twice the limit just before the limit is hit.
    const std::size_t limit = 1000000;
    const std::string piece(4096, 'b');
    for (const std::string head :
         {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"}) {
        // The head passes its limits, so every byte after it is body. The second head announces
        // more than the limit.
        ResponseParser parser(ResponseLimits{64, 1000, limit});
        parser.Feed(head);
        std::size_t fed = 0;
        // The loop feeds at most twice the limit, which is enough to reach the limit from either
        // head.
        while (!parser.failed() && fed < 2 * limit) {
            parser.Feed(piece);
            fed += piece.size();
            // Capacity is checked after every piece, so even one growth step past the limit fails
            // the test.
            ASSERT_LE(parser.body().capacity(), limit) << head;
        }
        EXPECT_EQ(parser.error(), kBodyTooLarge);
    }
}

TEST(HttpResponseParser, BodyOfUnknownLengthIsNeverCopiedOnItsWayToTheLimit) {
    // A copy while growing holds the old and the new buffer at once: near the limit, that is
    // almost twice the limit. Whatever the chunks and reads, the buffer must stay where it began.
    const std::size_t limit = 1 << 20;
    struct Case {
        const char *name;
        std::string head;
        std::size_t chunk; // 0: close-delimited
        std::size_t read;  // bytes handed to Feed at a time
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"Chunks1KiB", chunked, 1024, 65536},
        {"Chunks50000", chunked, 50000, 65536},
        {"Chunks65000", chunked, 65000, 65536},
        {"Chunks65000SmallReads", chunked, 65000, 1000},
        {"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 65536},
        {"UntilCloseOddReads", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0, 50000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream;
        // The stream is built to at least twice the limit, so the body limit is always reached
        // before the stream runs out.
        while (stream.size() < 2 * limit) {
            if (c.chunk == 0) {
                stream += std::string(4096, 'u');
                continue;
            }
            char size[32];
            // A chunk size line is hexadecimal, so a 1024-byte chunk is announced as "400"
            // followed by CR LF.
            std::snprintf(size, sizeof size, "%zx\r\n", c.chunk);
            stream += size + std::string(c.chunk, 'c') + "\r\n";
        }
        ResponseParser parser(ResponseLimits{64, 1024, limit});
        parser.Feed(c.head);
        const char *buffer = nullptr;
        for (std::size_t at = 0; at < stream.size() && !parser.failed(); at += c.read) {
            parser.Feed(std::string_view(stream).substr(at, c.read));
            // The address of the body's first byte is recorded once. Every later read must find
            // the same address, which holds only if the buffer was never reallocated.
            if (buffer == nullptr && !parser.body().empty())
                buffer = parser.body().data();
            ASSERT_EQ(parser.body().data(), buffer) << "moved at " << parser.body().size() << " bytes";
            ASSERT_LE(parser.body().capacity(), limit);
        }
        EXPECT_EQ(parser.error(), kBodyTooLarge);
    }
}

TEST(HttpResponseParser, BodyRoomEndsWhereTheBodyOrTheLimitDoes) {
    // A room past the body would take the next response's bytes; one past the limit, a body too large.
    ResponseParser fixed(ResponseLimits{64, 1024, 100});
    fixed.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
    // Content-Length 5 with "ab" already read leaves exactly 3 bytes of room.
    ASSERT_EQ(fixed.BodyRoom().size(), 3u);
    std::copy_n("cde", 3, fixed.BodyRoom().begin());
    fixed.BodyWritten(3);
    EXPECT_TRUE(fixed.complete());
    EXPECT_TRUE(fixed.BodyRoom().empty());
    EXPECT_EQ(fixed.body(), "abcde");

    ResponseParser chunked(ResponseLimits{64, 1024, 100});
    chunked.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n");
    ASSERT_EQ(chunked.BodyRoom().size(), 4u);
    std::copy_n("wxyz", 4, chunked.BodyRoom().begin());
    chunked.BodyWritten(4);
    EXPECT_TRUE(chunked.BodyRoom().empty()); // the chunk's line end comes through Feed
    chunked.Feed("\r\n0\r\n\r\n");
    EXPECT_TRUE(chunked.complete());
    EXPECT_EQ(chunked.body(), "wxyz");

    ResponseParser untilClose(ResponseLimits{64, 1024, 10});
    untilClose.Feed("HTTP/1.1 200 OK\r\n\r\n");
    const std::span<char> room = untilClose.BodyRoom();
    // A body delimited by close has no announced end, so its room reaches exactly to the body
    // limit of 10.
    ASSERT_EQ(room.size(), 10u);
    std::fill(room.begin(), room.end(), 'u');
    untilClose.BodyWritten(room.size());
    EXPECT_TRUE(untilClose.BodyRoom().empty());
    // One byte past the 10 already written breaks the body limit.
    untilClose.Feed("u");
    EXPECT_EQ(untilClose.error(), kBodyTooLarge);

    ResponseParser refused(ResponseLimits{64, 1024, 100});
    refused.Feed("HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(refused.BodyRoom().empty()); // drained through Feed, never kept
}

TEST(HttpResponseParser, AnAnnouncedLengthIsNotMadeResidentBeforeItComes) {
    // The room is zeroed: all of a huge announced length at once would be resident for a body
    // that may never come.
    const std::size_t announced = 60 << 20;
    // 60 MiB is under the 64 MiB body limit, so the announced length is accepted and not refused
    // at once.
    ResponseParser parser(ResponseLimits{64, 1024, 64 << 20});
    parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n");
    // Less than an eighth of the announced length may be offered at once.
    EXPECT_LT(parser.BodyRoom().size(), announced / 8);
    parser.BodyWritten(2);
    parser.Close();
    // Two of the announced bytes arrived before the close, so the response is marked truncated and
    // keeps those 2 bytes.
    EXPECT_TRUE(parser.truncated());
    EXPECT_EQ(parser.body().size(), 2u);
}

TEST(HttpResponseParser, StopsAtTheEndOfTheResponse) {
    ResponseParser parser(100);
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Feed takes only the first response. The start of the second response is left untaken, for
    // the caller to offer again.
    EXPECT_EQ(parser.Feed(first + "HTTP/1.1 200 OK\r\n"), first.size());
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ(parser.statusLine(), "HTTP/1.1 200 OK");
}

// A cookie without Path gets its path from the request path: /users/wall.php gives /users. A
// cookie whose Domain does not cover the setting host is not stored, and one that has already
// expired is not stored either.
TEST(HttpCookies, MatchHostPathAndLifetime) {
    using namespace std::chrono_literals;
    const auto now = CookieJar::Clock::now();
    CookieJar jar;
    jar.Store("host=1", "www.korvex.ru", "/users/wall.php", now);
    jar.Store("dom=2; Domain=.korvex.ru; Path=/", "www.korvex.ru", "/", now);
    jar.Store("foreign=3; Domain=other.ru", "www.korvex.ru", "/", now);
    jar.Store("short=4; Path=/; Max-Age=10", "www.korvex.ru", "/", now);
    jar.Store("old=5; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "www.korvex.ru", "/", now);
    jar.Store("spaced = v ; path=/users", "www.korvex.ru", "/", now);
    struct Case {
        std::string host;
        std::string path;
        std::chrono::seconds later;
        std::string header;
    };
    // Longer cookie paths are sent first, and cookies with equal paths go in the order they were
    // stored. Host-only cookies reach only their own host; /usersx does not match the path /users;
    // and after 11 s the Max-Age=10 cookie is gone.
    const std::vector<Case> cases = {
        {"www.korvex.ru", "/users/wall.php", 0s, "host=1; spaced=v; dom=2; short=4"},
        {"WWW.KORVEX.RU", "/users", 0s, "host=1; spaced=v; dom=2; short=4"},
        {"www.korvex.ru", "/usersx", 0s, "dom=2; short=4"},
        {"korvex.ru", "/users/a", 0s, "dom=2"},
        {"img.korvex.ru", "/", 0s, "dom=2"},
        {"other.ru", "/", 0s, ""},
        {"www.korvex.ru", "/", 11s, "dom=2"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jar.HeaderFor(c.host, c.path, now + c.later), c.header) << c.host << c.path;

    // The leading dot of ".korvex.ru" does not make a different cookie: this Domain replaces
    // dom=2.
    jar.Store("dom=new; Domain=korvex.ru; Path=/", "korvex.ru", "/", now); // replaces, keeps its place
    jar.Store("host=; Max-Age=0", "www.korvex.ru", "/users/x", now);       // deletes
    EXPECT_EQ(jar.HeaderFor("www.korvex.ru", "/users/a", now), "spaced=v; dom=new"); // short expired above
}

TEST(HttpCookies, OversizedCookiesAreIgnored) {
    const auto now = CookieJar::Clock::now();
    CookieJar jar;
    const std::string attributes = "; Path=/";
    // The cookie built is exactly total bytes long, attributes included: with "fits", 4 + 1 +
    // (total − 4 − 1 − 8) + 8 = total.
    const auto sized = [&](const std::string &name, std::size_t total) {
        return name + "=" + std::string(total - name.size() - 1 - attributes.size(), 'v') + attributes;
    };
    jar.Store(sized("fits", CookieJar::kMaxCookieSize), "h", "/", now);
    jar.Store(sized("over", CookieJar::kMaxCookieSize + 1), "h", "/", now);
    const std::string header = jar.HeaderFor("h", "/", now);
    EXPECT_EQ(header.substr(0, 5), "fits=");
    EXPECT_EQ(header.find("over="), std::string::npos);
}

TEST(HttpCookies, EachSiteKeepsItsMostRecentlyUsed) {
    const auto now = CookieJar::Clock::now();
    CookieJar jar;
    const auto name = [](std::size_t i) { return "c" + std::to_string(i); };
    // Each cookie on a path of its own, so that a request can use one of them alone; the hosts
    // of one registrable domain share its allowance.
    for (std::size_t i = 0; i < CookieJar::kMaxCookiesPerDomain; ++i)
        jar.Store(name(i) + "=1; Path=/p" + std::to_string(i), i % 2 ? "img.korvex.ru" : "www.korvex.ru", "/",
                  now);
    jar.Store("other=1", "www.other.ru", "/", now);                // another site's share is its own
    EXPECT_EQ(jar.HeaderFor("www.korvex.ru", "/p0", now), "c0=1"); // c0 used: c1 is now the oldest
    jar.Store("c2=2; Path=/p2", "www.korvex.ru", "/", now);        // a replacement adds nothing
    EXPECT_EQ(jar.size(), CookieJar::kMaxCookiesPerDomain + 1);
    // The domain's allowance is full, so this store must push out the least recently used cookie,
    // c1, and leave the size unchanged.
    jar.Store("fresh=1; Path=/", "korvex.ru", "/", now);
    EXPECT_EQ(jar.size(), CookieJar::kMaxCookiesPerDomain + 1);
    struct Case {
        std::string host;
        std::string path;
        std::string header;
    };
    // The request for korvex.ru on /p9 gets only fresh=1, because c9 is host-only on
    // img.korvex.ru.
    const std::vector<Case> cases = {
        {"www.korvex.ru", "/p0", "c0=1"}, {"img.korvex.ru", "/p1", ""}, // the least recently used went
        {"www.korvex.ru", "/p2", "c2=2"}, {"img.korvex.ru", "/p3", "c3=1"},
        {"korvex.ru", "/p9", "fresh=1"},  {"www.other.ru", "/", "other=1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jar.HeaderFor(c.host, c.path, now), c.header) << c.host << c.path;
}

TEST(HttpCookies, TheWholeStoreKeepsItsMostRecentlyUsed) {
    const auto now = CookieJar::Clock::now();
    CookieJar jar;
    const auto host = [](std::size_t i) { return "www.korvex" + std::to_string(i) + ".ru"; };
    // One cookie a site, each site its own share: only the limit of the whole store applies.
    for (std::size_t i = 0; i < CookieJar::kMaxCookies; ++i)
        jar.Store("c=1", host(i), "/", now);
    EXPECT_EQ(jar.HeaderFor(host(0), "/", now), "c=1"); // used: s1 is now the oldest
    jar.Store("c=1", "www.late.ru", "/", now);
    // Adding one cookie to the full store pushes out one cookie, keeping the size at kMaxCookies.
    EXPECT_EQ(jar.size(), CookieJar::kMaxCookies);
    EXPECT_EQ(jar.HeaderFor(host(0), "/", now), "c=1");
    // host(1) held the least recently used cookie, because host(0) was just used.
    EXPECT_EQ(jar.HeaderFor(host(1), "/", now), "");
    EXPECT_EQ(jar.HeaderFor(host(2), "/", now), "c=1");
    EXPECT_EQ(jar.HeaderFor("www.late.ru", "/", now), "c=1");
}

TEST(HttpCookies, DatesReadAsRfc6265Reads) {
    struct Case {
        std::string text;
        std::optional<std::time_t> seconds; // nullopt: unreadable, the attribute is ignored
    };
    // Two-digit years below 70 fall in the 2000s and those from 70 on fall in the 1900s, as the
    // 38, 00 and 69 cases show against the 94 and 70 cases.
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wednesday, 09-Jun-38 10:18:14 GMT", 2159691494},
        {"Thu, 01-Jan-70 00:00:01 GMT", 1},
        {"Sat, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Wed, 31-Dec-69 23:59:59 GMT", 3155759999},
        {"06 nov 1994 8:49:37", 784111777},               // any order, any case
        {"Thu, 01 Jan 1601 00:00:00 GMT", 0},             // before the clock's start: expired
        {"Fri, 31 Dec 9999 23:59:59 GMT", 7258118400},    // past 2200: held there
        {"Thu, 01 Jan 1600 00:00:00 GMT", std::nullopt},  // before 1601
        {"Sun, 06 Nov 1994", std::nullopt},               // no time
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},  // no such hour
        {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt}, // five-digit year
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto parsed = ParseHttpDate(c.text);
        // The presence of a result is checked first, since the seconds can only be compared for a
        // date that was read.
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(CookieJar::Clock::to_time_t(*parsed), *c.seconds) << c.text;
        }
    }
}

TEST(HttpCookies, ExpiredCookiesGoWhenTheStoreIsNextTouched) {
    using namespace std::chrono_literals;
    const auto now = CookieJar::Clock::now();
    // Either call at now+2s must remove the Max-Age=1 cookie, even when the call is for another
    // host. Sending adds nothing, so 1 cookie remains; storing adds late=1, so 2 remain.
    for (const bool bySending : {false, true}) {
        CookieJar jar;
        jar.Store("brief=1; Max-Age=1", "h", "/", now);
        jar.Store("dated=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "h", "/", now);
        if (bySending)
            jar.HeaderFor("elsewhere", "/", now + 2s);
        else
            jar.Store("late=1", "elsewhere", "/", now + 2s);
        EXPECT_EQ(jar.size(), bySending ? 1u : 2u) << bySending;
    }
}

TEST(HttpCookies, FarOffDatesNeitherOverflowNorMisjudgeExpiry) {
    const auto now = CookieJar::Clock::now();
    CookieJar jar;
    // 1685 is after 1601, so this date is read and found expired, and the cookie is not sent.
    jar.Store("ancient=1; Expires=Thu, 01 Jan 1685 00:00:01 GMT", "h", "/", now);
    jar.Store("forever=2; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "h", "/", now);
    // A Max-Age this large must not wrap around into the past and drop the cookie.
    jar.Store("long=3; Max-Age=999999999999", "h", "/", now);
    EXPECT_EQ(jar.HeaderFor("h", "/", now), "forever=2; long=3");
}

} // namespace
} // namespace korvex::http
