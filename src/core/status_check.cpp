/*
 * Works out what one member is doing on the site by reading two wall pages and then the on-line
 * list. Each page comes through the caller's fetch, and nick is read again before each use. The
 * texts and marks it compares against are converted from UTF-8 to Windows-1251 on first use and
 * kept for the rest of the process.
 */
#include "core/status_check.h"

#include "core/cp1251.h"
#include "core/site_addresses.h"

namespace korvex {
namespace {

// Each text is a function-local static, so the conversion runs on the first call only and later
// calls return a reference to the same text.
#define KORVEX_CP1251(name, utf8)                                                                            \
    const PageText &name() {                                                                                 \
        static const PageText text = Utf8ToCp1251(utf8);                                                     \
        return text;                                                                                         \
    }

using namespace status_marks;

// The two bytes after "</b>" (", ") are not part of the activity.
constexpr std::size_t kSkipAfterNick = 2;

} // namespace

namespace status_marks {
KORVEX_CP1251(Blocked, "аккаунт заблокирован</font>")
KORVEX_CP1251(OwnListActivity, "Смотрит этот список :-)")
KORVEX_CP1251(OwnListReplacement, "Смотрит список пользователей онлайн")
} // namespace status_marks

namespace status_texts {
KORVEX_CP1251(Waiting, "Пожалуйста, подождите")
KORVEX_CP1251(NoSuchMember, "пользователя не существует")
KORVEX_CP1251(Blocked, "аккаунт заблокирован")
KORVEX_CP1251(Offline, "не в сети")
} // namespace status_texts

#undef KORVEX_CP1251

StatusAnswer CheckStatus(const Fetcher &fetch, const TextSource &nick) {
    {
        const PageText wall = fetch(WallByNickAddress(nick()));
        // FindText gives a 1-based position, or 0 when the text is absent. A wall with no heading
        // ending in the nick means the member does not exist.
        if (FindText(nick() + PageText(kHeadingEnd), wall) == 0)
            return {StatusOutcome::NoSuchMember, status_texts::NoSuchMember()};
    }
    {
        // The wall is fetched a second time rather than reused, and the blocked mark is looked for
        // in this second copy.
        const PageText wall = fetch(WallByNickAddress(nick()));
        if (FindText(status_marks::Blocked(), wall) > 0)
            return {StatusOutcome::Blocked, status_texts::Blocked()};
    }
    PageText list = fetch(OnlineListAddress());
    const PageText name = nick();
    // The pattern closes the bold nick cell, so a nick that is only the start of a longer one does
    // not match: for "ann", "<b>ann</b>" matches but "<b>anna</b>" does not.
    const PageText row = PageText(kRowOpening) + name + PageText(kAfterNick);
    const std::size_t p = FindText(row, list);
    if (p == 0)
        return {StatusOutcome::Offline, status_texts::Offline()};

    // p is 1-based: the row pattern's last byte is at p - 1 + row.size(); the two bytes after it go too.
    DropLeading(list, static_cast<long long>(p - 1 + row.size() + kSkipAfterNick));
    // What is left is cut at the first cell end, so only the activity text of that row remains.
    CutAt(list, static_cast<long long>(FindText(kCellEnd, list)));
    // The list describes whoever reads it with this row, and the reader is this program, so the
    // row is replaced with the plainer text.
    if (list == OwnListActivity())
        list = OwnListReplacement();
    return {StatusOutcome::Activity, std::move(list)};
}

} // namespace korvex
