#pragma once
#include <QString>

#include <exception>
#include <functional>

namespace korvex::ui {

/// The application title: the executable's file name up to its first dot, letters after the first lower case.
QString ApplicationTitle();
QString ApplicationTitleOf(const QString &fileName);

/// The error's text as the box shows it: a full stop added when its last character sorts above ".".
QString ErrorBoxText(const QString &text);

/// The application-wide error box: critical icon, OK, the application title as its title.
void ShowErrorBox(const QString &text);

/// Tests read the box through this instead of dismissing it by hand (title, text as shown).
using ErrorBoxHook = std::function<void(const QString &title, const QString &text)>;
void SetErrorBoxForTesting(ErrorBoxHook hook);

/// A question with Да and Нет, Нет the default; true for Да. The application title is its title.
bool AskYesNo(const QString &text);

/// Tests answer the question through this (title, text); it returns the answer.
using QuestionBoxHook = std::function<bool(const QString &title, const QString &text)>;
void SetQuestionBoxForTesting(QuestionBoxHook hook);

/// Runs a handler; an exception becomes the error box (a cancelled fetch is dropped silently).
void Guarded(const std::function<void()> &handler) noexcept;

} // namespace korvex::ui
