/*
 * Converts text between UTF-8 and Windows-1251 through two process-wide iconv converters, each
 * created on first use and guarded by its own mutex. Each call of run resets the converter's shift
 * state and converts into a buffer that grows when it runs out. A character iconv refuses is
 * replaced with '?'. Both public functions ask for that replacement, so unconvertible input never
 * makes them throw; only a failing iconv_open does.
 */
#include "core/cp1251.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <stdexcept>

namespace korvex {
namespace {

// iconv descriptors carry shift state, so each use takes the lock; conversions are short.
class Converter {
  public:
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    std::string run(std::string_view in, bool replaceUnmappable) {
        std::lock_guard lock(mutex_);
        // Resets the descriptor's shift state, so a conversion an earlier call left unfinished
        // cannot leak into this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string out;
        // Three bytes out per byte in, plus slack, so one pass is usually enough; on E2BIG the
        // buffer doubles and dst is set again on the new storage.
        out.resize(in.size() * 3 + 8);
        char *src = const_cast<char *>(in.data());
        size_t srcLeft = in.size();
        char *dst = out.data();
        size_t dstLeft = out.size();
        while (srcLeft > 0) {
            // A result other than -1 means iconv took all of the input.
            if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1))
                break;
            if (errno == E2BIG) {
                const size_t used = static_cast<size_t>(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
                continue;
            }
            // EILSEQ or EINVAL: skip one source character and put '?' in its place.
            if (!replaceUnmappable)
                throw std::runtime_error("invalid text for conversion");
            // The skip length comes from the byte as a UTF-8 lead: 0xD0 skips 2, 0xE2 skips 3. A
            // refused Windows-1251 byte such as 0x98 is below 0xC0, so it skips 1.
            size_t skip = 1;
            const auto lead = static_cast<unsigned char>(*src);
            if (lead >= 0xF0)
                skip = 4;
            else if (lead >= 0xE0)
                skip = 3;
            else if (lead >= 0xC0)
                skip = 2;
            // A sequence cut short at the end of the input never moves src past its end.
            if (skip > srcLeft)
                skip = srcLeft;
            src += skip;
            srcLeft -= skip;
            // Makes room for the '?' when the output is exactly full.
            if (dstLeft == 0) {
                const size_t used = static_cast<size_t>(dst - out.data());
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
            }
            *dst++ = '?';
            --dstLeft;
        }
        // Trims the buffer to the bytes actually written.
        out.resize(static_cast<size_t>(dst - out.data()));
        return out;
    }

  private:
    iconv_t cd_;
    std::mutex mutex_;
};

// A function-local static is built once, on the first call, even under concurrent callers; if
// iconv_open throws, the next call tries to build it again.
Converter &toCp1251() {
    static Converter c("CP1251", "UTF-8");
    return c;
}

Converter &toUtf8() {
    static Converter c("UTF-8", "CP1251");
    return c;
}

} // namespace

std::string Utf8ToCp1251(std::string_view utf8) {
    return toCp1251().run(utf8, true);
}

std::string Cp1251ToUtf8(std::string_view cp1251) {
    // 0x98 is the one unassigned byte of Windows-1251; glibc refuses it, so it shows as '?'.
    return toUtf8().run(cp1251, true);
}

} // namespace korvex
