/*
 * Parses one HTTP/1.x response that arrives in pieces, driven by a state held in the object:
 * status line, header lines, then a body read by fixed length, by chunks or until the connection
 * closes. Feed consumes bytes and dispatches each complete line to OnStatusLine, OnHeaderLine or
 * OnChunkSizeLine, and TakeLine keeps a partial line in line_ between calls. OnHeadEnd chooses the
 * body mode and keep-alive from the collected headers. Close settles a response that stops with
 * the connection. The body is stored only for accepted responses.
 */
#include "http_response_parser.h"

#include <algorithm>
#include <cstring>

namespace korvex::http {

namespace {

// ASCII-only folding, so header names compare the same whatever the locale; bytes above 127 pass
// unchanged.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Trailing CR is dropped as well as blanks, so a value keeps no part of a CRLF line end.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

/// True when the comma-separated list holds token (case ignored).
bool ListHas(std::string_view list, std::string_view token) {
    // Each comma-separated element is trimmed before comparing, so "Keep-Alive, Upgrade" holds
    // "keep-alive"; an empty list holds nothing.
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (EqualsNoCase(Trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

/// Last element of a comma-separated list, trimmed.
std::string_view LastOfList(std::string_view list) {
    // "gzip, chunked" gives "chunked"; a list without commas is returned whole, trimmed.
    const auto comma = list.rfind(',');
    return Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

bool ParseDecimal(std::string_view text, std::uint64_t &value) {
    text = Trim(text);
    // At most 18 digits keeps the value below 10^18, within uint64 with no overflow check; signs
    // and inner blanks fail.
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

} // namespace

ResponseParser::ResponseParser(std::size_t maxLineLength) : maxLineLength_(maxLineLength) {}

// Linear, case-insensitive scan in arrival order; with duplicate names the first one wins.
const std::string *ResponseParser::Header(std::string_view name) const {
    for (const auto &[key, value] : headers_)
        if (EqualsNoCase(key, name))
            return &value;
    return nullptr;
}

void ResponseParser::Fail(std::string message) {
    state_ = State::Failed;
    error_ = std::move(message);
    // A failed response leaves the connection in an unknown place, so it is never kept alive.
    keepAlive_ = false;
}

// Collects one line ending in LF; the length limit counts everything before the LF, CR included.
bool ResponseParser::TakeLine(const char *&data, const char *end, std::string &line) {
    const auto available = static_cast<std::size_t>(end - data);
    const void *lf = std::memchr(data, '\n', available);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - data) : available;
    // Checked before appending, over the part kept from earlier calls plus this piece, so a line
    // split across Feed calls counts in full.
    if (line_.size() + take > maxLineLength_) {
        Fail(kMaxLineLengthExceeded);
        return false;
    }
    line_.append(data, take);
    // No LF yet: the whole piece is kept in line_ and the caller's line stays untouched until a
    // later call completes it.
    if (!lf) {
        data = end;
        return false;
    }
    data += take + 1;
    // Only one CR right before the LF is removed, so a line ending in bare LF is accepted too.
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    // Swapping hands the finished line over without copying it and leaves line_ empty for the next
    // one.
    line.swap(line_);
    line_.clear();
    return true;
}

std::size_t ResponseParser::Feed(const char *data, std::size_t size) {
    const char *const begin = data;
    const char *const end = data + size;
    std::string line;
    // Stops at Done, so bytes past the end of this response stay unconsumed and the return value
    // tells the caller where they start.
    while (data < end && state_ != State::Done && state_ != State::Failed) {
        switch (state_) {
        case State::StatusLine:
            if (TakeLine(data, end, line))
                OnStatusLine(line);
            break;
        case State::Headers:
        case State::Trailers:
            if (TakeLine(data, end, line))
                OnHeaderLine(line);
            break;
        case State::ChunkSize:
            if (TakeLine(data, end, line))
                OnChunkSizeLine(line);
            break;
        case State::ChunkEnd:
            // The line end after a chunk's data; anything on it is ignored.
            if (TakeLine(data, end, line))
                state_ = State::ChunkSize;
            break;
        case State::FixedBody:
        case State::ChunkData: {
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(end - data)));
            AppendBody(data, take);
            data += take;
            remaining_ -= take;
            if (remaining_ == 0)
                state_ = state_ == State::FixedBody ? State::Done : State::ChunkEnd;
            break;
        }
        case State::UntilClose:
            // The body has no known end here; only Close finishes it.
            AppendBody(data, static_cast<std::size_t>(end - data));
            data = end;
            break;
        case State::Done:
        case State::Failed:
            break;
        }
    }
    // Bytes consumed, which may be fewer than size once the response is done.
    return static_cast<std::size_t>(data - begin);
}

void ResponseParser::Close() {
    switch (state_) {
    case State::StatusLine:
    case State::Headers:
        // Nothing usable arrived before the head was complete, so the response fails.
        Fail(kConnectionClosedGracefully);
        break;
    case State::UntilClose:
        // For a body read until close, the close is its normal end.
        state_ = State::Done;
        break;
    case State::FixedBody:
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkEnd:
    case State::Trailers:
        // The close came mid-body or mid-trailers: the response is done but marked truncated and
        // not kept alive.
        truncated_ = true;
        keepAlive_ = false;
        state_ = State::Done;
        break;
    case State::Done:
    case State::Failed:
        break;
    }
}

void ResponseParser::OnStatusLine(std::string_view line) {
    // Empty lines before the status line are skipped instead of being taken as a status line.
    if (line.empty())
        return; // stray line ends between responses
    statusLine_ = line;
    statusCode_ = 0;
    versionMinor_ = 1;
    // Only "HTTP/1.0" gives minor 0; any other version text is treated as 1.1.
    if (line.size() >= 8 && line.substr(0, 5) == "HTTP/" && line[5] == '1' && line[6] == '.')
        versionMinor_ = line[7] == '0' ? 0 : 1;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1);
        while (!code.empty() && code.front() == ' ')
            code.remove_prefix(1);
        // The code is exactly three digits followed by the line end or a space: "HTTP/1.1 200 OK"
        // gives 200, while "HTTP/1.1 2000" leaves 0.
        if (code.size() >= 3 &&
            std::all_of(code.begin(), code.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
            (code.size() == 3 || code[3] == ' '))
            statusCode_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    headers_.clear();
    state_ = State::Headers;
}

void ResponseParser::OnHeaderLine(std::string_view line) {
    if (line.empty()) {
        if (state_ == State::Trailers)
            state_ = State::Done;
        else
            OnHeadEnd();
        return;
    }
    if (state_ == State::Trailers)
        return;
    // A line starting with a blank joins the previous header with one space; with no header yet it
    // falls through to the colon check.
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
        // Folded continuation of the previous header.
        auto &value = headers_.back().second;
        value += ' ';
        value += Trim(line);
        return;
    }
    const auto colon = line.find(':');
    // Lines without a colon are dropped rather than failing the response.
    if (colon == std::string_view::npos)
        return;
    headers_.emplace_back(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
}

void ResponseParser::OnHeadEnd() {
    // A 1xx head is interim, so parsing starts over at the next status line; an unparsed code of 0
    // is not interim.
    if (statusCode_ >= 100 && statusCode_ < 200) {
        state_ = State::StatusLine; // interim response: the real one follows
        headers_.clear();
        return;
    }
    headComplete_ = true;
    // Only a 2xx without a redirect target keeps its body; other bodies are still read off the
    // wire by AppendBody but not stored.
    accepted_ = statusCode_ >= 200 && statusCode_ < 300 && Header("Location") == nullptr;

    const std::string *connection = Header("Connection");
    // HTTP/1.0 stays open only with an explicit "keep-alive" token, HTTP/1.1 unless "close" is
    // listed.
    if (versionMinor_ == 0)
        keepAlive_ = connection && ListHas(*connection, "keep-alive");
    else
        keepAlive_ = !(connection && ListHas(*connection, "close"));

    if (statusCode_ == 204 || statusCode_ == 304) {
        state_ = State::Done;
        return;
    }
    // Transfer-Encoding wins over Content-Length; if its last coding is not chunked, the end can
    // only be the close.
    if (const std::string *coding = Header("Transfer-Encoding"); coding && !coding->empty()) {
        if (EqualsNoCase(LastOfList(*coding), "chunked")) {
            state_ = State::ChunkSize;
        } else {
            keepAlive_ = false;
            state_ = State::UntilClose;
        }
        return;
    }
    std::uint64_t length = 0;
    if (const std::string *lengthText = Header("Content-Length");
        lengthText && ParseDecimal(*lengthText, length)) {
        remaining_ = length;
        // Reserves only for stored bodies up to 64 MiB (67108864 bytes), so a large declared
        // length reserves nothing ahead.
        if (accepted_ && length <= (64u << 20))
            body_.reserve(static_cast<std::size_t>(length));
        state_ = length == 0 ? State::Done : State::FixedBody;
        return;
    }
    // Neither header usable, including an unparsable Content-Length: the body runs until the
    // connection closes.
    keepAlive_ = false;
    state_ = State::UntilClose;
}

void ResponseParser::OnChunkSizeLine(std::string_view line) {
    // Chunk extensions after ';' are dropped: "1A;name=x" leaves "1A", which is 26.
    line = Trim(line.substr(0, line.find(';')));
    std::uint64_t size = 0;
    // At most 15 hex digits keeps the size below 2^60, so the accumulation cannot overflow.
    if (line.empty() || line.size() > 15) {
        Fail(kMalformedChunk);
        return;
    }
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else {
            Fail(kMalformedChunk);
            return;
        }
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    // The zero-size chunk ends the data; trailer lines are read and ignored until an empty line.
    if (size == 0) {
        state_ = State::Trailers;
        return;
    }
    remaining_ = size;
    state_ = State::ChunkData;
}

void ResponseParser::AppendBody(const char *data, std::size_t size) {
    // Called for every body byte, so a rejected response's body is consumed but not kept.
    if (accepted_)
        body_.append(data, size);
}

} // namespace korvex::http
