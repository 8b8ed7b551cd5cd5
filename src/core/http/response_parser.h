#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::http {

/// Upper bounds on what one response may make the reader hold.
struct ResponseLimits {
    std::size_t maxLineLength = 16384;
    /// Status and header lines of the response and of its interim responses, and its trailers.
    std::size_t maxHeadSize = 256 * 1024;
    /// Body kept for an accepted response; bytes drained from a refused one.
    std::size_t maxBodySize = 64 * 1024 * 1024;
};

/// Incremental HTTP/1.x response reader: bytes in as they arrive, one final response out.
/// Interim 1xx responses are skipped; the body is kept only for an accepted response.
/// A refused response's body is only drained: whatever goes wrong there merely ends the drain
/// (complete(), not keepAlive()), so the status line stays the outcome.
class ResponseParser {
  public:
    explicit ResponseParser(std::size_t maxLineLength);
    explicit ResponseParser(const ResponseLimits &limits);

    /// Consumes bytes up to the end of the response; returns how many were used.
    /// Stops early on an error (see failed()).
    std::size_t Feed(const char *data, std::size_t size);
    std::size_t Feed(std::string_view bytes) { return Feed(bytes.data(), bytes.size()); }

    /// The peer closed the connection: ends a close-delimited or cut-short body,
    /// fails a response whose head is incomplete.
    void Close();

    bool complete() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    const std::string &error() const { return error_; }
    /// The final (non-interim) response's status line and headers are in.
    bool headComplete() const { return headComplete_; }

    /// Valid once headComplete().
    const std::string &statusLine() const { return statusLine_; }
    bool accepted() const { return accepted_; }
    bool keepAlive() const { return keepAlive_; }
    /// The body ended before its announced length, or the drain of a refused body was cut off.
    bool truncated() const { return truncated_; }
    /// The body had neither length nor chunks and ended with the connection.
    bool endedByClose() const { return endedByClose_; }
    const std::vector<std::pair<std::string, std::string>> &headers() const { return headers_; }
    /// First header of that name (ASCII case ignored), or nullptr.
    const std::string *Header(std::string_view name) const;

    /// The body read so far.
    std::string &body();

    /// Where the next bytes of an accepted body may be read straight from the socket, so they are
    /// never copied; empty when the next bytes are head, chunk lines or a refused body (use Feed).
    std::span<char> BodyRoom();
    /// size bytes were written at the start of the last BodyRoom().
    void BodyWritten(std::size_t size);

  private:
    enum class State {
        StatusLine,
        Headers,
        FixedBody,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        UntilClose,
        Done,
        Failed
    };

    bool TakeLine(const char *&data, const char *end, std::string &line);
    void Fail(std::string message);
    bool Draining() const { return headComplete_ && !accepted_; }
    void EndDrain();
    void OnStatusLine(std::string_view line);
    void OnHeaderLine(std::string_view line);
    void OnHeadEnd();
    void OnChunkSizeLine(std::string_view line);
    bool AppendBody(const char *data, std::size_t size);
    void ReserveFor(std::size_t size);
    void BodyTaken(std::size_t size);

    ResponseLimits limits_;
    std::size_t headBytes_ = 0;
    std::size_t drainedBytes_ = 0;
    State state_ = State::StatusLine;
    std::string line_;
    std::string error_;
    std::string statusLine_;
    int statusCode_ = 0;
    int versionMinor_ = 1;
    bool headComplete_ = false;
    bool accepted_ = false;
    bool keepAlive_ = false;
    bool truncated_ = false;
    bool endedByClose_ = false;
    std::uint64_t remaining_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    /// Holds the body's bytes, then zeroed room handed out by BodyRoom().
    std::string body_;
    std::size_t bodySize_ = 0;
};

/// Failure texts of the reader.
inline constexpr const char *kMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr const char *kConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char *kMalformedChunk = "Invalid chunk size.";
inline constexpr const char *kHeadTooLarge = "Response headers too large.";
inline constexpr const char *kBodyTooLarge = "Response too large.";
inline constexpr const char *kInvalidResponse = "Invalid response.";

} // namespace korvex::http
