#include "ui/error_box.h"

#include "core/http/client.h"
#include "ui/cp1251_text.h"
#include "ui/untrusted_text.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <exception>
#include <utility>

namespace korvex::ui {

using http::FetchCancelled;
namespace {

ErrorBoxHook &errorBoxHook() {
    static ErrorBoxHook hook;
    return hook;
}

QuestionBoxHook &questionBoxHook() {
    static QuestionBoxHook hook;
    return hook;
}

} // namespace

QString ApplicationTitle() {
    return ApplicationTitleOf(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

QString ApplicationTitleOf(const QString &fileName) {
    QString name = fileName;
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    return name.left(1) + name.mid(1).toLower(); // the first letter stays as it is
}

QString ErrorBoxText(const QString &text) {
    if (!text.isEmpty() && text.back() > u'.')
        return text + u'.';
    return text;
}

void ShowErrorBox(const QString &text) {
    QString shown = ErrorBoxText(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (const ErrorBoxHook &hook = errorBoxHook()) {
        hook(ApplicationTitle(), shown);
        return;
    }
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), shown, QMessageBox::Ok,
                    QApplication::activeWindow());
    UsePlainText(box); // status lines and failure texts come from the network
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void SetErrorBoxForTesting(ErrorBoxHook hook) {
    errorBoxHook() = std::move(hook);
}

bool AskYesNo(const QString &text) {
    if (const QuestionBoxHook &hook = questionBoxHook())
        return hook(ApplicationTitle(), text);
    QMessageBox box(QMessageBox::Question, ApplicationTitle(), text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    UsePlainText(box); // the text names a member
    QPushButton *yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    QPushButton *no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == yes;
}

void SetQuestionBoxForTesting(QuestionBoxHook hook) {
    questionBoxHook() = std::move(hook);
}

void Guarded(const std::function<void()> &handler) noexcept {
    try {
        try {
            handler();
        } catch (const FetchCancelled &) {
            // The application is closing: the interrupted command just ends.
        } catch (const std::exception &e) {
            // Error texts are Windows-1251 like every other text, status lines from the site included.
            ShowErrorBox(FromCp1251(e.what()));
        } catch (...) {
            ShowErrorBox(QStringLiteral("Unknown exception"));
        }
    } catch (...) {
        // The box itself failed (out of memory); nothing is left to tell the user with.
    }
}

} // namespace korvex::ui
