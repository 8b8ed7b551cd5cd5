#pragma once
#include <QString>

class QLabel;
class QMessageBox;
class QTableWidgetItem;
class QWidget;

// Texts from the network (status lines, failure texts, nicks, activities, page cuts) are shown
// through these, so that no site and nobody on the way to it can put markup, links or pictures on
// the screen: Qt reads any text that looks like HTML as rich text unless told otherwise.
namespace korvex::ui {

/// Sets a label's text, always read as plain text.
void SetPlainText(QLabel *label, const QString &text);

/// Makes a message box read its texts as plain text.
void UsePlainText(QMessageBox &box);

/// A text as a tooltip, which Qt always reads as rich text when it looks like markup: escaped and
/// marked as rich text, so it shows exactly as given. An empty text stays empty (no tooltip).
QString PlainToolTip(const QString &text);
void SetPlainToolTip(QWidget *widget, const QString &text);
void SetPlainToolTip(QTableWidgetItem *item, const QString &text);

/// "&", "<" and ">" as entities, for services that read markup (notification bodies).
QString EscapeMarkup(const QString &text);

} // namespace korvex::ui
