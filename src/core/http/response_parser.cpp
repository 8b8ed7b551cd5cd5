#include "core/http/response_parser.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace korvex::http {

namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

/// True when the comma-separated list holds token (case ignored).
bool ListHas(std::string_view list, std::string_view token) {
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
    const auto comma = list.rfind(',');
    return Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

/// A Content-Length value; huge ones saturate, since any of them is past every limit.
bool ParseDecimal(std::string_view text, std::uint64_t &value) {
    text = Trim(text);
    if (text.empty())
        return false;
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = std::min(kSaturated, value * 10 + static_cast<std::uint64_t>(c - '0'));
    }
    return true;
}

/// Every Content-Length field and list element must name the same length; anything else
/// leaves the framing unknown (false).
bool AgreedContentLength(const std::vector<std::pair<std::string, std::string>> &headers, bool &present,
                         std::uint64_t &length) {
    present = false;
    for (const auto &[name, value] : headers) {
        if (!EqualsNoCase(name, "Content-Length"))
            continue;
        std::string_view list = value;
        for (;;) {
            const auto comma = list.find(',');
            std::uint64_t one = 0;
            if (!ParseDecimal(list.substr(0, comma), one) || (present && one != length))
                return false;
            present = true;
            length = one;
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    return true;
}

constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

/// Room handed out ahead of what came: it is zeroed, so an announced length that never comes must
/// not make it resident.
constexpr std::size_t kRoomAhead = 1024 * 1024;

/// A large body goes to 2 MiB pages where the system allows them: in 4 KiB pages a 4 MiB list costs
/// a thousand page faults, more than the whole rest of a status check.
void ReserveBody(std::string &body, std::size_t size, std::size_t limit) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (size < kHugePage) {
        body.reserve(size);
        return;
    }
    // With malloc's header and the string's end this is a whole number of huge pages, a mapping
    // the kernel places on a huge-page boundary; within the limit only, which bounds the capacity.
    constexpr std::size_t kAllocationOverhead = 32;
    const std::size_t rounded =
        (size + kAllocationOverhead + kHugePage - 1) / kHugePage * kHugePage - kAllocationOverhead;
    body.reserve(rounded <= limit ? rounded : size);
    constexpr std::uintptr_t kPageMask = ~std::uintptr_t{4095};
    const auto begin = reinterpret_cast<std::uintptr_t>(body.data()) & kPageMask;
    const auto end = (reinterpret_cast<std::uintptr_t>(body.data()) + body.capacity()) & kPageMask;
    if (end <= begin)
        return;
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // only advice
    // malloc's header already took a small page there, which keeps the first huge page from ever
    // being faulted in: that page is made a huge one now, before the body is written.
    constexpr int kCollapse = 25; // MADV_COLLAPSE (Linux 6.1); older kernels refuse it
    if (begin % kHugePage == 0 && end - begin >= kHugePage)
        ::madvise(reinterpret_cast<void *>(begin), kHugePage, kCollapse);
}

} // namespace

ResponseParser::ResponseParser(std::size_t maxLineLength) : ResponseParser(ResponseLimits{maxLineLength}) {}

ResponseParser::ResponseParser(const ResponseLimits &limits) : limits_(limits) {}

const std::string *ResponseParser::Header(std::string_view name) const {
    for (const auto &[key, value] : headers_)
        if (EqualsNoCase(key, name))
            return &value;
    return nullptr;
}

void ResponseParser::Fail(std::string message) {
    if (Draining()) {
        EndDrain(); // a refused response keeps its status line whatever its body does
        return;
    }
    state_ = State::Failed;
    error_ = std::move(message);
    keepAlive_ = false;
}

void ResponseParser::EndDrain() {
    truncated_ = true;
    keepAlive_ = false;
    state_ = State::Done;
}

// Collects one line ending in LF; the length limit counts everything before the LF, CR included.
bool ResponseParser::TakeLine(const char *&data, const char *end, std::string &line) {
    const auto available = static_cast<std::size_t>(end - data);
    const void *lf = std::memchr(data, '\n', available);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - data) : available;
    if (line_.size() + take > limits_.maxLineLength) {
        Fail(kMaxLineLengthExceeded);
        return false;
    }
    line_.append(data, take);
    if (!lf) {
        data = end;
        return false;
    }
    data += take + 1;
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    line.swap(line_);
    line_.clear();
    return true;
}

std::size_t ResponseParser::Feed(const char *data, std::size_t size) {
    const char *const begin = data;
    const char *const end = data + size;
    std::string line;
    while (data < end && state_ != State::Done && state_ != State::Failed) {
        const char *const start = data;
        switch (state_) {
        case State::StatusLine:
        case State::Headers:
        case State::Trailers: {
            const bool got = TakeLine(data, end, line);
            headBytes_ += static_cast<std::size_t>(data - start);
            if (headBytes_ > limits_.maxHeadSize)
                Fail(kHeadTooLarge);
            else if (got && state_ == State::StatusLine)
                OnStatusLine(line);
            else if (got)
                OnHeaderLine(line);
            break;
        }
        case State::ChunkSize:
        case State::ChunkEnd: {
            const bool got = TakeLine(data, end, line);
            if (Draining()) {
                drainedBytes_ += static_cast<std::size_t>(data - start);
                if (drainedBytes_ > limits_.maxBodySize) {
                    EndDrain();
                    break;
                }
            } else if (got) {
                // What a line carries beside the chunk size is head, not body: one-byte chunks with
                // long extensions would otherwise stream for ever within the body limit.
                const std::size_t digits = state_ == State::ChunkSize
                                               ? std::min(line.find_first_not_of(kHexDigits), line.size())
                                               : 0;
                headBytes_ += line.size() - digits;
                if (headBytes_ > limits_.maxHeadSize) {
                    Fail(kHeadTooLarge);
                    break;
                }
            }
            if (got && state_ == State::ChunkSize)
                OnChunkSizeLine(line);
            else if (got && !line.empty())
                Fail(kMalformedChunk); // more data than the chunk's size said: the framing is lost
            else if (got)
                state_ = State::ChunkSize;
            break;
        }
        case State::FixedBody:
        case State::ChunkData:
        case State::UntilClose: {
            auto take = static_cast<std::size_t>(end - data);
            if (state_ != State::UntilClose)
                take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, take));
            if (!AppendBody(data, take))
                break;
            data += take;
            BodyTaken(take);
            break;
        }
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return static_cast<std::size_t>(data - begin);
}

void ResponseParser::Close() {
    switch (state_) {
    case State::StatusLine:
    case State::Headers:
        Fail(kConnectionClosedGracefully);
        break;
    case State::UntilClose:
        endedByClose_ = true;
        state_ = State::Done;
        break;
    case State::FixedBody:
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkEnd:
    case State::Trailers:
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
    if (line.empty()) {
        Fail(kInvalidResponse);
        return;
    }
    // Shown to the user as received, but control bytes could cut the text short or hide it.
    statusLine_ = line;
    for (char &c : statusLine_)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            c = '?';
    statusCode_ = 0;
    versionMinor_ = 1;
    if (line.size() < 6 || line.substr(0, 5) != "HTTP/" || line[5] < '0' || line[5] > '9') {
        // Some other protocol: refused as it stands, without waiting for headers it may never send.
        headers_.clear();
        headComplete_ = true;
        accepted_ = false;
        keepAlive_ = false;
        state_ = State::Done;
        return;
    }
    if (line.size() >= 8 && line[5] == '1' && line[6] == '.')
        versionMinor_ = line[7] == '0' ? 0 : 1;
    if (const auto space = line.find(' '); space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1);
        while (!code.empty() && code.front() == ' ')
            code.remove_prefix(1);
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
    if (line.front() == ' ' || line.front() == '\t') {
        // Folded continuation of the previous header; before the first one there is nothing to
        // continue, and read as a field of its own it would be a header the sender may not have meant.
        if (headers_.empty()) {
            Fail(kInvalidResponse);
            return;
        }
        auto &value = headers_.back().second;
        value += ' ';
        value += Trim(line);
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return;
    const std::string_view name = line.substr(0, colon);
    // "Content-Length : 5" is no field name: one reader takes the length, another the close.
    if (name.back() == ' ' || name.back() == '\t') {
        Fail(kInvalidResponse);
        return;
    }
    headers_.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
}

void ResponseParser::OnHeadEnd() {
    if (statusCode_ >= 100 && statusCode_ < 200) {
        state_ = State::StatusLine; // interim response: the real one follows
        headers_.clear();
        return;
    }
    headComplete_ = true;
    accepted_ = statusCode_ >= 200 && statusCode_ < 300 && Header("Location") == nullptr;

    const std::string *connection = Header("Connection");
    if (versionMinor_ == 0)
        keepAlive_ = connection && ListHas(*connection, "keep-alive");
    else
        keepAlive_ = !(connection && ListHas(*connection, "close"));

    if (statusCode_ == 204 || statusCode_ == 304) {
        state_ = State::Done;
        return;
    }
    bool lengthPresent = false;
    std::uint64_t length = 0;
    const bool lengthAgreed = AgreedContentLength(headers_, lengthPresent, length);
    // Two codings fields leave it to each reader which one frames the body.
    if (std::count_if(headers_.begin(), headers_.end(),
                      [](const auto &h) { return EqualsNoCase(h.first, "Transfer-Encoding"); }) > 1) {
        Fail(kInvalidResponse);
        return;
    }
    if (const std::string *coding = Header("Transfer-Encoding"); coding && !coding->empty()) {
        // A length beside a coding is a framing the two ends may read differently: not reused.
        if (lengthPresent || !lengthAgreed)
            keepAlive_ = false;
        if (EqualsNoCase(LastOfList(*coding), "chunked")) {
            state_ = State::ChunkSize;
        } else {
            keepAlive_ = false;
            state_ = State::UntilClose;
        }
        return;
    }
    if (!lengthAgreed) {
        // Where the body ends is unknown, so nothing read from here on can be trusted.
        Fail(kInvalidResponse);
        return;
    }
    if (lengthPresent) {
        remaining_ = length;
        // Reserved pages cost memory only once written, so an announced length past the limit
        // reserves the limit: no copies on the way up, whether the body ends early or goes on.
        if (accepted_)
            ReserveBody(body_, static_cast<std::size_t>(std::min<std::uint64_t>(length, limits_.maxBodySize)),
                        limits_.maxBodySize);
        state_ = length == 0 ? State::Done : State::FixedBody;
        return;
    }
    keepAlive_ = false;
    state_ = State::UntilClose;
}

void ResponseParser::OnChunkSizeLine(std::string_view line) {
    line = Trim(line.substr(0, line.find(';')));
    std::uint64_t size = 0;
    // 16 hex digits fill the 64 bits exactly; the body limit bounds what a huge size brings.
    if (line.empty() || line.size() > 16) {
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
    if (size == 0) {
        state_ = State::Trailers;
        return;
    }
    remaining_ = size;
    state_ = State::ChunkData;
}

bool ResponseParser::AppendBody(const char *data, std::size_t size) {
    if (Draining()) {
        drainedBytes_ += size;
        if (drainedBytes_ > limits_.maxBodySize) {
            EndDrain();
            return false;
        }
        return true;
    }
    if (size > limits_.maxBodySize - bodySize_) {
        Fail(kBodyTooLarge);
        return false;
    }
    ReserveFor(size);
    body_.resize(bodySize_); // room handed out earlier and not used
    body_.append(data, size);
    bodySize_ += size;
    return true;
}

void ResponseParser::ReserveFor(std::size_t size) {
    // Without an announced length the limit is reserved at once: pages cost memory only once
    // written, and growing by copies would hold the old and the new buffer together near the limit.
    if (body_.capacity() < limits_.maxBodySize && bodySize_ + size > body_.capacity())
        ReserveBody(body_, limits_.maxBodySize, limits_.maxBodySize);
}

void ResponseParser::BodyTaken(std::size_t size) {
    if (state_ == State::UntilClose)
        return;
    remaining_ -= size;
    if (remaining_ == 0)
        state_ = state_ == State::FixedBody ? State::Done : State::ChunkEnd;
}

std::string &ResponseParser::body() {
    if (body_.size() != bodySize_)
        body_.resize(bodySize_);
    return body_;
}

std::span<char> ResponseParser::BodyRoom() {
    if ((state_ != State::FixedBody && state_ != State::ChunkData && state_ != State::UntilClose) ||
        Draining())
        return {};
    // At the limit the next byte goes through Feed, which refuses it.
    std::size_t room = limits_.maxBodySize - bodySize_;
    if (room == 0)
        return {};
    room = std::min(room, kRoomAhead);
    if (state_ != State::UntilClose)
        room = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, room));
    ReserveFor(room);
    // Zeroed once: C++20 has no way to grow a string without writing its new bytes.
    if (body_.size() < bodySize_ + room)
        body_.resize(bodySize_ + room);
    return {body_.data() + bodySize_, room};
}

void ResponseParser::BodyWritten(std::size_t size) {
    bodySize_ += size;
    BodyTaken(size);
}

} // namespace korvex::http
