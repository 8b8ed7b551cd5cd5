// Arbitrary server bytes into the response reader, cut into pieces the input chooses,
// and the Set-Cookie headers it finds into a cookie store.
#include "core/http/cookies.h"
#include "core/http/response_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    // First byte: the limits (small, so that they are hit often); second: the piece size.
    korvex::http::ResponseLimits limits;
    limits.maxLineLength = 1 + data[0] % 128;
    limits.maxHeadSize = 1 + data[0] * 7u % 1024;
    limits.maxBodySize = data[0] * 13u % 2048;
    const std::size_t piece = 1 + data[1] % 64;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 2, size - 2);

    korvex::http::ResponseParser parser(limits);
    std::size_t offset = 0;
    while (offset < bytes.size() && !parser.complete() && !parser.failed()) {
        const std::string_view chunk = bytes.substr(offset, piece);
        const std::size_t used = parser.Feed(chunk);
        if (used > chunk.size())
            std::abort();
        if (used < chunk.size() && !parser.complete() && !parser.failed())
            std::abort(); // bytes left over only at the end of the response or on an error
        offset += chunk.size();
    }
    parser.Close();
    if (!parser.complete() && !parser.failed())
        std::abort();
    if (parser.complete() && !parser.accepted() && !parser.body().empty())
        std::abort(); // a refused response's body is dropped
    // The body buffer stays within its limit. A string's first heap buffer is at least twice its
    // inline one (libstdc++), so limits below that are held to that size instead.
    if (parser.body().size() > limits.maxBodySize ||
        parser.body().capacity() > std::max<std::size_t>(limits.maxBodySize, 2 * std::string().capacity()))
        std::abort();

    if (parser.headComplete()) {
        korvex::http::CookieJar jar;
        for (const auto &[name, value] : parser.headers())
            jar.Store(value, "www.korvex.localhost", "/users/wall.php");
        (void)jar.HeaderFor("www.korvex.localhost", "/users/wall.php");
    }
    return 0;
}
