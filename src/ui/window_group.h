#pragma once
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QSystemTrayIcon;
class QWidget;

namespace korvex::ui {

/// The main window and the program's other windows as one: their stacking order, the whole
/// program into the tray when the main window is minimised, and back from it.
class WindowGroup final : public QObject {
    Q_OBJECT
  public:
    /// trayAvailable tells whether the desktop has a tray; the group goes there only while icon is shown.
    WindowGroup(QWidget *main, QSystemTrayIcon *icon, std::function<bool()> trayAvailable);
    ~WindowGroup() override;

    /// The windows made with the main one; null entries are windows the program runs without.
    void SetWindows(const std::vector<QWidget *> &windows);
    /// A window made later: it goes to the tray and comes back with the others.
    void Add(QWidget *window);
    /// The other windows still alive, in the order they were given.
    std::vector<QWidget *> Windows() const;

    /// Counts window as the front-most of the other windows, if it is one of them.
    void Activated(QWidget *window);
    /// show(), raise() and activateWindow(), and it counts as the front-most.
    void BringForward(QWidget *window);

    /// Whether minimising sends the program to the tray rather than to the taskbar.
    bool InTray() const;
    /// The other shown windows, front-most first, then the main one, are hidden.
    void ToTray();
    /// The windows that went to the tray come back beneath the main one, which comes in front with the focus.
    void BringBack();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    QPointer<QWidget> main_;
    QPointer<QSystemTrayIcon> icon_;
    std::function<bool()> trayAvailable_;
    std::vector<QPointer<QWidget>> windows_;
    std::vector<QPointer<QWidget>> laterWindows_;
    // The other windows, front-most first, as they were last raised or activated.
    std::vector<QPointer<QWidget>> stacking_;
    // The other windows that went to the tray with the main one, front-most first.
    std::vector<QPointer<QWidget>> inTray_;
};

} // namespace korvex::ui
