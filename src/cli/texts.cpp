/*
 * Translates korvex-cli's messages through two tables of English and Russian rows. For a Russian
 * user, English texts matching a kTexts row are rewritten in Russian. Otherwise, the store's
 * Russian words matching a kStoreWords row are rewritten in English. A row's text may hold "{}"
 * holes: Matches finds the texts standing in them, and Filled puts those texts into the other
 * language's form in the same order. Text that matches no row comes back unchanged.
 */
#include "cli/texts.h"

#include "core/message_language.h"

#include <vector>

namespace korvex::cli {

namespace {

// One message in both languages; the two forms of a row carry the same number of "{}" holes, which
// fill in the same order.
struct Text {
    std::string_view english;
    std::string_view russian;
};

// The first row that matches wins: rows whose text begins with "{}" come after those it would swallow.
constexpr Text kTexts[] = {
    // Bad usage.
    {"no command given", "не указана команда"},
    {"updating the history file to this version, once; this may take a few seconds",
     "обновление файла истории до этой версии, один раз; это может занять несколько секунд"},
    {"unknown command {}", "неизвестная команда {}"},
    {"unknown option {}", "неизвестный параметр {}"},
    {"the command needs at least one nick", "команде нужен хотя бы один ник"},
    {"a command takes exactly one argument", "команда принимает ровно один аргумент"},
    {"the argument is empty", "пустой аргумент"},
    {"--site-host needs a host name", "после --site-host нужно имя хоста"},
    {"--site-host takes only localhost or a name under .localhost, with an optional port: the pages are "
     "asked of www. + host",
     "--site-host принимает только localhost или имя под .localhost, с портом или без: страницы "
     "запрашиваются у www. + хост"},
    {"--every must be {} to {} seconds for this site", "--every для этого сайта — от {} до {} секунд"},
    {"--periods and --usual do not go together", "--periods и --usual вместе не указываются"},
    {"Try 'korvex-cli --help'.", "Подробнее: «korvex-cli --help»."},
    {"{} goes with {} only", "{} указывается только с командой {}"},
    {"{} needs a whole number of at least 1", "после {} нужно целое число не меньше 1"},
    // Answers without a result.
    {"no account number found for this nick", "номер счёта для этого ника не найден"},
    {"no nick found for this account number", "ник для этого номера счёта не найден"},
    {"no changes of this nick are kept", "изменений этого ника не сохранено"},
    {"round failed: {}", "круг не удался: {}"},
    {"internal error: {}", "внутренняя ошибка: {}"},
    // The history file.
    {"the history file could not be read; it was renamed to {} and a new one was started",
     "файл истории не читается; он переименован в {}, начат новый"},
    {"history file: no home folder to keep it in", "файл истории: нет домашней папки, где его хранить"},
    {"history file: cannot create {}: {}", "файл истории: не удаётся создать {}: {}"},
    {"history file: cannot write {}: it is read-only",
     "файл истории: нельзя записать {}: он только для чтения"},
    {"history file: a fresh file is unreadable too: {}", "файл истории: и новый файл не читается: {}"},
    {"history file: {} cannot be switched to WAL mode", "файл истории: {} не переводится в режим WAL"},
    {"history file {} is unreadable ({}) and cannot be renamed: {}",
     "файл истории {} не читается ({}) и не переименовывается: {}"},
    {"history file: {} is a link; it is not used", "файл истории: {} — ссылка; не используется"},
    {"history file: {} is not a file; it is not used", "файл истории: {} — не файл; не используется"},
    {"history file: {} is not a folder; it is not used", "файл истории: {} — не папка; не используется"},
    {"history file: {} does not exist; it is not used", "файл истории: {} не существует; не используется"},
    {"history file: {} belongs to another user; it is not used",
     "файл истории: {} принадлежит другому пользователю; не используется"},
    {"history file: {} may be written by other users; it is not used",
     "файл истории: в {} могут писать другие пользователи; не используется"},
    {"history file: {} cannot be opened; it is not used", "файл истории: {} не открывается; не используется"},
    {"history file: {} cannot be looked at: {}; it is not used",
     "файл истории: {} не удаётся проверить: {}; не используется"},
    {"history file: {} cannot be looked at; it is not used",
     "файл истории: {} не удаётся проверить; не используется"},
    {"history file: cannot open {}: {}", "файл истории: не открывается {}: {}"},
    {"history file: cannot read {}: {}", "файл истории: не читается {}: {}"},
    {"history file: cannot write {}: {}", "файл истории: не записывается {}: {}"},
    {"history file: {}", "файл истории: {}"}, // SQLite's own words stay as they are
};

// Whether text is pattern with each "{}" standing for some non-empty text; parts gets those texts.
// A part is taken as long as the rest allows: a path may hold the words that follow it.
bool Matches(std::string_view pattern, std::string_view text, std::vector<std::string_view> &parts) {
    // Only the first hole is handled in this call; whatever follows it is matched by recursing on
    // rest.
    const std::size_t hole = pattern.find("{}");
    if (hole == std::string_view::npos)
        return pattern == text;
    // The literal before the hole must open the text. It is hole bytes long, so removing hole
    // bytes leaves the text just where the hole starts.
    if (!text.starts_with(pattern.substr(0, hole)))
        return false;
    text.remove_prefix(hole);
    const std::string_view rest = pattern.substr(hole + 2);
    // A candidate for the hole must be followed by the literal up to the next hole or the
    // pattern's end. When rest is empty, every length passes this test, but the recursive call
    // succeeds only if nothing is left over.
    const std::string_view follows = rest.substr(0, rest.find("{}"));
    // Longest candidates are tried first, and a length of 0 is never tried, so parts are never
    // empty. For "history file: cannot open {}: {}" and "history file: cannot open /a: b: c", the
    // first hole gets "/a: b" and the second gets "c".
    for (std::size_t length = text.size(); length > 0; --length) {
        if (!text.substr(length).starts_with(follows))
            continue;
        parts.push_back(text.substr(0, length));
        if (Matches(rest, text.substr(length), parts))
            return true;
        // Drops a candidate the rest of the pattern rejected. On failure, parts is left as it was
        // on entry.
        parts.pop_back();
    }
    return false;
}

// Replaces each "{}" in form with the next part. Once the parts run out, the remaining holes stay
// as literal "{}". Extra parts are ignored.
std::string Filled(std::string_view form, const std::vector<std::string_view> &parts) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t hole; (hole = form.find("{}")) != std::string_view::npos && next < parts.size();) {
        out += form.substr(0, hole);
        out += parts[next++];
        form.remove_prefix(hole + 2);
    }
    out += form;
    return out;
}

} // namespace

// The history file's words the window shows, which the store gives in Russian: their English forms.
constexpr Text kStoreWords[] = {
    {"the history file is busy: another Korvex program has it",
     "Файл истории занят другой программой Korvex"},
    {"no room on the disk: about {} MB needed, to lay out the history file anew; until then it works as it "
     "is",
     "Нет места на диске: нужно около {} МБ, чтобы переложить файл истории; до тех пор он работает как есть"},
    {"no room on the disk: about {} MB needed{}", "Нет места на диске: нужно около {} МБ{}"},
    {"no room on the disk: about {} MB needed", "Нет места на диске: нужно около {} МБ"},
    {"the history file is read-only{}", "Файл истории только для чтения{}"},
    {"the history file is read-only", "Файл истории только для чтения"},
    {"nothing could be carried over from the damaged history file",
     "Из повреждённого файла истории ничего не удалось перенести"},
    {"carried over from the damaged history file: {} members of the list, {} history rows, {} watched "
     "stretches, {} settings",
     "Из повреждённого файла истории перенесено: участников списка {}, записей истории {}, отрезков "
     "наблюдения {}, настроек {}"},
};

// The direction depends on russian. Russian users get kTexts rows turned from English to Russian,
// so "unknown command foo" becomes "неизвестная команда foo". Everyone else gets the store's
// Russian words from kStoreWords turned into English.
std::string Translated(std::string_view text, bool russian) {
    if (!russian) {
        for (const Text &row : kStoreWords) {
            std::vector<std::string_view> parts;
            if (Matches(row.russian, text, parts))
                return Filled(row.english, parts);
        }
        // Text that is not one of the store's words is returned unchanged, including the English
        // kTexts messages.
        return std::string(text);
    }
    for (const Text &row : kTexts) {
        std::vector<std::string_view> parts;
        if (Matches(row.english, text, parts))
            return Filled(row.russian, parts);
    }
    return std::string(text);
}

// The language comes from RussianMessages(), checked on each call.
std::string Translated(std::string_view text) {
    return Translated(text, RussianMessages());
}

} // namespace korvex::cli
