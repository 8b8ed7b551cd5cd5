#include "online_list.h"

#include "cp1251.h"

#include <cstring>

namespace korvex {
namespace {

constexpr std::string_view kRowOpening = "<td class=\"nobdr\"><b>";
constexpr std::string_view kAfterNick = "</b>";
constexpr std::string_view kCellEnd = "</td>";
// The two bytes after "</b>" (", ") are not part of the activity.
constexpr std::size_t kSkipAfterNick = 2;

const PageText &ownListActivity() {
    static const PageText text = Utf8ToCp1251("Смотрит этот список :-)");
    return text;
}

const PageText &ownListReplacement() {
    static const PageText text = Utf8ToCp1251("Смотрит список пользователей онлайн");
    return text;
}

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

PageText finishActivity(PageText activity) {
    if (activity == ownListActivity())
        return ownListReplacement();
    return activity;
}

// The status check's own cut for one nick, for nicks the one-pass reading cannot stand for.
std::optional<PageText> directActivity(std::string_view page, const PageText &nick) {
    const PageText row = PageText(kRowOpening) + nick + PageText(kAfterNick);
    const std::size_t at = page.find(row);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::size_t start = at + row.size() + kSkipAfterNick;
    if (start >= page.size())
        return finishActivity({});
    std::string_view rest = page.substr(start);
    rest = rest.substr(0, rest.find(kCellEnd));
    return finishActivity(PageText(rest));
}

} // namespace

std::unordered_map<PageText, PageText> ReadOnlineList(std::string_view page) {
    std::unordered_map<PageText, PageText> rows;
    ForwardFinder nickEnd(page, kAfterNick);
    ForwardFinder cellEnd(page, kCellEnd);
    // Row openings cannot overlap one another, but one may stand inside another row's cell;
    // the status check would find it there too, so every opening counts.
    for (std::size_t at = page.find(kRowOpening); at != std::string_view::npos;
         at = page.find(kRowOpening, at + kRowOpening.size())) {
        const std::size_t nickStart = at + kRowOpening.size();
        const std::size_t end = nickEnd.from(nickStart);
        if (end == std::string_view::npos)
            break; // no later opening can have a nick either
        PageText nick(page.substr(nickStart, end - nickStart));
        if (rows.contains(nick))
            continue;
        const std::size_t start = end + kAfterNick.size() + kSkipAfterNick;
        PageText activity;
        if (start < page.size()) {
            const std::size_t stop = cellEnd.from(start);
            activity = PageText(
                page.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
        }
        rows.emplace(std::move(nick), finishActivity(std::move(activity)));
    }
    return rows;
}

std::vector<std::optional<PageText>> OnlineActivities(std::string_view page,
                                                      const std::vector<PageText> &nicks) {
    const auto rows = ReadOnlineList(page);
    std::vector<std::optional<PageText>> out;
    out.reserve(nicks.size());
    for (const PageText &nick : nicks) {
        // A nick holding "</b>" ends its row pattern past the first "</b>", which the
        // one-pass reading takes as the nick's end.
        if (nick.find(kAfterNick) != PageText::npos) {
            out.push_back(directActivity(page, nick));
            continue;
        }
        const auto row = rows.find(nick);
        out.push_back(row == rows.end() ? std::nullopt : std::optional<PageText>(row->second));
    }
    return out;
}

} // namespace korvex
