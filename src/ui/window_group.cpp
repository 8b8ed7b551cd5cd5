#include "ui/window_group.h"

#include <QApplication>
#include <QEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace korvex::ui {

namespace {

void Erase(std::vector<QPointer<QWidget>> &windows, const QObject *window) {
    std::erase_if(windows, [window](const QPointer<QWidget> &entry) { return entry.data() == window; });
}

bool Holds(const std::vector<QWidget *> &windows, const QWidget *window) {
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

} // namespace

WindowGroup::WindowGroup(QWidget *main, QSystemTrayIcon *icon, std::function<bool()> trayAvailable)
    : QObject(main), main_(main), icon_(icon), trayAvailable_(std::move(trayAvailable)) {
    main->installEventFilter(this);
    // Qt does not tell the stacking order; activation is what raises a window on the desktops we run on.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focused) {
        if (!focused)
            return;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->windowHandle() == focused)
                Activated(window);
        }
    });
}

WindowGroup::~WindowGroup() = default;

void WindowGroup::SetWindows(const std::vector<QWidget *> &windows) {
    windows_.assign(windows.begin(), windows.end());
    for (QWidget *window : windows) {
        if (window)
            window->installEventFilter(this); // to hear a close while in the tray
    }
}

void WindowGroup::Add(QWidget *window) {
    laterWindows_.emplace_back(window);
    window->installEventFilter(this);
}

std::vector<QWidget *> WindowGroup::Windows() const {
    std::vector<QWidget *> windows;
    for (const auto *list : {&windows_, &laterWindows_}) {
        for (const QPointer<QWidget> &window : *list) {
            if (window)
                windows.push_back(window);
        }
    }
    return windows;
}

void WindowGroup::Activated(QWidget *window) {
    if (!window || !Holds(Windows(), window))
        return;
    Erase(stacking_, window);
    stacking_.insert(stacking_.begin(), window);
}

void WindowGroup::BringForward(QWidget *window) {
    window->show();
    window->raise();
    window->activateWindow();
    Activated(window);
}

bool WindowGroup::InTray() const {
    return icon_ && trayAvailable_() && icon_->isVisible();
}

void WindowGroup::ToTray() {
    // The whole program goes: the other shown windows, front-most first, then the main one.
    std::vector<QWidget *> order;
    for (const QPointer<QWidget> &window : stacking_) {
        if (window)
            order.push_back(window);
    }
    for (QWidget *window : Windows()) {
        if (!Holds(order, window))
            order.push_back(window);
    }
    for (QWidget *window : order) {
        if (window->isVisible()) {
            inTray_.emplace_back(window);
            window->hide();
        }
    }
    if (main_)
        main_->hide();
}

void WindowGroup::BringBack() {
    // The windows that went to the tray come back in their order, beneath the main one.
    const std::vector<QPointer<QWidget>> windows = std::exchange(inTray_, {});
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        if (!*window)
            continue;
        (*window)->show();
        (*window)->raise();
    }
    if (!main_)
        return;
    main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
    main_->showNormal();
    main_->raise();
    main_->activateWindow();
}

bool WindowGroup::eventFilter(QObject *watched, QEvent *event) {
    if (watched == main_ && event->type() == QEvent::WindowStateChange) {
        // A maximise is undone by the window itself, and its next state change comes here again.
        // Otherwise a minimised window goes to the tray once the state change is through, leaving
        // only the tray icon; without a tray it stays minimised, for the taskbar to bring it back.
        const Qt::WindowStates state = main_->windowState();
        if (!(state & Qt::WindowMaximized) && (state & Qt::WindowMinimized)) {
            QTimer::singleShot(0, this, [this] {
                if (main_ && main_->isMinimized() && main_->isVisible() && InTray())
                    ToTray();
            });
        }
    } else if (watched != main_ && event->type() == QEvent::Close) {
        // A window closed while in the tray stays closed when the program comes back.
        Erase(inTray_, watched);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korvex::ui
