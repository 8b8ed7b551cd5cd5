#pragma once
// Texts a site, or anyone on the way to it, might send where the program shows a status line, a
// failure, a nick or an activity; each must be shown exactly as written, never read as markup.
#include <QString>
#include <QTextDocument>

#include <sys/resource.h>

#include <vector>

namespace korvex::testing {

struct HostileText {
    const char *name;
    QString text;
};

inline const std::vector<HostileText> &HostileTexts() {
    static const std::vector<HostileText> texts = {
        {"bold", QStringLiteral("<b>жирный</b> и <i>курсив</i>")},
        {"file link", QStringLiteral("<a href=\"file:///etc/passwd\">пароли</a>")},
        {"endless picture", QStringLiteral("<img src=\"/dev/zero\"> картинка")},
        {"ampersand", QStringLiteral("Tom & Jerry &amp; &lt;b&gt;")},
        {"comment", QStringLiteral("<!-- скрыто --> видно")},
        {"markup on a later line", QStringLiteral("первая\n<b>вторая</b>")},
        {"control characters", QStringLiteral("\x1b]0;окно\x07 \x1b[2K\x7f строка")},
    };
    return texts;
}

/// The text a tooltip draws for tip: Qt reads it as rich text when it looks like markup.
inline QString ToolTipAsShown(const QString &tip) {
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

/// A generous bound on the test's own memory: markup that reads an endless file ends the test at
/// once instead of filling the machine. Not under ASan or TSan: their shadow memory, mapped at start,
/// counts towards RLIMIT_DATA, so every later mapping would fail.
inline void BoundMemory() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return;
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#endif
    const rlimit limit{rlim_t(1) << 30, rlim_t(1) << 30};
    setrlimit(RLIMIT_DATA, &limit);
}

} // namespace korvex::testing
