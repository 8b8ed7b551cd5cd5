#include "ui/untrusted_text.h"

#include <QLabel>
#include <QMessageBox>
#include <QTableWidgetItem>
#include <QWidget>

namespace korvex::ui {

void SetPlainText(QLabel *label, const QString &text) {
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

void UsePlainText(QMessageBox &box) {
    box.setTextFormat(Qt::PlainText);
}

QString PlainToolTip(const QString &text) {
    if (text.isEmpty())
        return {};
    // Escaping alone is not enough: a tooltip without a tag on its first line is shown as plain
    // text, entities and all. The span makes it rich text; "pre" keeps line breaks and blanks as a
    // plain tooltip shows them.
    return QStringLiteral("<span style=\"white-space:pre\">") + text.toHtmlEscaped() +
           QStringLiteral("</span>");
}

void SetPlainToolTip(QWidget *widget, const QString &text) {
    widget->setToolTip(PlainToolTip(text));
}

void SetPlainToolTip(QTableWidgetItem *item, const QString &text) {
    item->setToolTip(PlainToolTip(text));
}

QString EscapeMarkup(const QString &text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace korvex::ui
