/*
 * Lists, in order, each watched window as it gets a Show event the program caused, so a test can
 * check which window appears first.
 */
#pragma once
#include <QEvent>
#include <QObject>
#include <QWidget>

#include <initializer_list>
#include <vector>

namespace korvex::testing {

/// The order in which the watched windows are shown.
class ShowOrder final : public QObject {
  public:
    explicit ShowOrder(std::initializer_list<QWidget *> windows) {
        for (QWidget *window : windows)
            window->installEventFilter(this);
    }
    std::vector<QObject *> shown;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Spontaneous shows come from outside the application, so only shows the program asks for
        // are listed.
        if (event->type() == QEvent::Show && !event->spontaneous())
            shown.push_back(watched);
        return QObject::eventFilter(watched, event);
    }
};

} // namespace korvex::testing
