#include "core/online_list.h"

#include "core/status_check.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvex {
namespace {

using namespace status_marks;
// The two bytes after "</b>" (", ") are not part of the activity.
constexpr std::size_t kSkipAfterNick = 2;

// Next occurrence of a marker at or after a position, for positions that only grow: each byte
// of the page is searched at most once per marker, so a page without the marker stays linear.
class ForwardFinder {
  public:
    ForwardFinder(std::string_view page, std::string_view marker) : page_(page), marker_(marker) {}

    std::size_t from(std::size_t start) {
        if (exhausted_)
            return std::string_view::npos;
        if (found_ != std::string_view::npos && found_ >= start)
            return found_;
        found_ = start >= page_.size() ? std::string_view::npos : page_.find(marker_, start);
        exhausted_ = found_ == std::string_view::npos;
        return found_;
    }

  private:
    std::string_view page_;
    std::string_view marker_;
    std::size_t found_ = std::string_view::npos;
    bool exhausted_ = false;
};

// Replaced before the cut, so that only the whole own-list text is replaced.
PageText finishActivity(std::string_view activity) {
    if (activity == OwnListActivity())
        return OwnListReplacement();
    return WatchActivity(activity);
}

// The activity that starts at start, as the status check cuts it, then bounded. Only the kept part is
// searched for the cell end, so rows without one cost no scan of the rest of the page; the byte past
// the limit tells a longer activity from the own-list text.
PageText activityAt(std::string_view page, std::size_t start) {
    if (start >= page.size())
        return finishActivity({});
    const std::string_view window = page.substr(start, kWatchActivityLimit + 1 + kCellEnd.size());
    return finishActivity(window.substr(0, window.find(kCellEnd)));
}

// The status check's own cut for one nick, for nicks the one-pass reading cannot stand for.
std::optional<PageText> directActivity(std::string_view page, const PageText &nick) {
    const PageText row = PageText(kRowOpening) + nick + PageText(kAfterNick);
    const std::size_t at = page.find(row);
    if (at == std::string_view::npos)
        return std::nullopt;
    return activityAt(page, at + row.size() + kSkipAfterNick);
}

// The next row opening at or after from. A list page holds tens of thousands of rows, so this
// runs once per row: it looks at 16 places at a time for the opening's first and last bytes at
// the right distance and compares only there, with no set-up per call.
std::size_t findOpening(std::string_view page, std::size_t from) {
    constexpr std::size_t n = kRowOpening.size();
    if (page.size() < n)
        return std::string_view::npos;
    std::size_t i = from;
#if defined(__SSE2__)
    const char *base = page.data();
    const __m128i first = _mm_set1_epi8(kRowOpening.front());
    const __m128i last = _mm_set1_epi8(kRowOpening.back());
    for (; i + 16 + n - 1 <= page.size(); i += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(base + i + n - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(base + i + bit + 1, kRowOpening.data() + 1, n - 2) == 0)
                return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    return page.find(kRowOpening, i);
}

// Watched nicks by their bytes: open addressing over a cheap hash of the first and last eight
// bytes, since every row of the page asks once.
class NickTable {
  public:
    explicit NickTable(std::size_t count) {
        std::size_t capacity = 16;
        while (capacity < count * 8)
            capacity *= 2;
        slots_.assign(capacity, -1);
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    }

    /// The group of nick, adding it when absent.
    std::size_t add(std::string_view nick) {
        std::size_t at = slotOf(nick);
        for (; slots_[at] >= 0; at = (at + 1) & mask_)
            if (keys_[static_cast<std::size_t>(slots_[at])] == nick)
                return static_cast<std::size_t>(slots_[at]);
        slots_[at] = static_cast<std::int32_t>(keys_.size());
        keys_.push_back(nick);
        return keys_.size() - 1;
    }

    /// The group of nick, or -1.
    std::int32_t find(std::string_view nick) const {
        for (std::size_t at = slotOf(nick); slots_[at] >= 0; at = (at + 1) & mask_)
            if (keys_[static_cast<std::size_t>(slots_[at])] == nick)
                return slots_[at];
        return -1;
    }

    std::size_t size() const { return keys_.size(); }

  private:
    // Multiplicative hashing: the top bits of the product depend on every byte read.
    std::size_t slotOf(std::string_view s) const {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
        if (s.size() > 8)
            std::memcpy(&tail, s.data() + s.size() - 8, 8);
        std::uint64_t h = head * 0x9E3779B97F4A7C15ull + (tail ^ s.size()) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 32;
        return static_cast<std::size_t>((h * 0xD6E8FEB86659FD93ull) >> shift_);
    }

    std::vector<std::int32_t> slots_;
    std::vector<std::string_view> keys_;
    std::size_t mask_ = 0;
    unsigned shift_ = 60;
};

// Calls take(nick, activity) for the first row of each nick that wanted(nick) accepts, in one
// pass. Row openings cannot overlap one another, but one may stand inside another row's cell;
// the status check would find it there too, so every opening counts.
template <typename Wanted, typename Take> void forEachRow(std::string_view page, Wanted wanted, Take take) {
    ForwardFinder nickEnd(page, kAfterNick);
    for (std::size_t at = findOpening(page, 0); at != std::string_view::npos;
         at = findOpening(page, at + kRowOpening.size())) {
        const std::size_t nickStart = at + kRowOpening.size();
        const std::size_t end = nickEnd.from(nickStart);
        if (end == std::string_view::npos)
            return; // no later opening can have a nick either
        const std::string_view nick = page.substr(nickStart, end - nickStart);
        if (!wanted(nick))
            continue;
        const std::size_t start = end + kAfterNick.size() + kSkipAfterNick;
        take(nick, activityAt(page, start));
    }
}

} // namespace

PageText WatchActivity(std::string_view activity) {
    return PageText(activity.substr(0, kWatchActivityLimit));
}

std::vector<std::optional<PageText>> OnlineActivities(std::string_view page,
                                                      const std::vector<PageText> &nicks) {
    std::vector<std::optional<PageText>> out(nicks.size());
    NickTable watched(nicks.size());
    std::vector<std::vector<std::size_t>> groups; // indices into nicks, by group
    for (std::size_t i = 0; i < nicks.size(); ++i) {
        // A nick holding "</b>" ends its row pattern past the first "</b>", which the
        // one-pass reading takes as the nick's end.
        if (nicks[i].find(kAfterNick) != PageText::npos) {
            out[i] = directActivity(page, nicks[i]);
            continue;
        }
        const std::size_t group = watched.add(nicks[i]);
        groups.resize(watched.size());
        groups[group].push_back(i);
    }
    if (groups.empty())
        return out;
    std::vector<bool> found(groups.size(), false);
    std::int32_t current = -1;
    forEachRow(
        page,
        [&](std::string_view nick) {
            current = watched.find(nick);
            return current >= 0 && !found[static_cast<std::size_t>(current)];
        },
        [&](std::string_view, PageText activity) {
            found[static_cast<std::size_t>(current)] = true;
            for (const std::size_t i : groups[static_cast<std::size_t>(current)])
                out[i] = activity;
        });
    return out;
}

} // namespace korvex
