#pragma once
#include "core/fetcher.h"
#include "core/http/client.h"
#include "core/page_reading.h"
#include "ui/background_job.h"
#include "ui/lazy_window.h"

#include <QIcon>
#include <QMainWindow>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QAction;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class TForm2;
class TForm3;
class TForm4;
class TForm5;
class TForm6;

namespace Ui {
class TForm1;
}
namespace korvex::ui {
class LaterStarts;
class WindowGroup;
} // namespace korvex::ui

/// The main window: the input sections, their commands, the menu bar, the clock and the tray icon.
class TForm1 final : public QMainWindow {
    Q_OBJECT
  public:
    /// What a window made by tests replaces; empty functions keep the program's own.
    struct Options {
        /// The instance guard's verdict; a later instance ends after its first showing.
        bool firstInstance = true;
        /// Ends the event loop once the window has closed.
        std::function<void()> quit{};
        /// Whether the desktop has a tray (the offscreen platform has none).
        std::function<bool()> trayAvailable{};
    };

    /// Copies of the field texts (Windows-1251), read by the commands.
    struct FieldCopies {
        korvex::PageText WallNick, WallNumber, GraphNumber, LookupNick, LookupNumber, StatusNick;
        std::string GraphNumberAddress;
        korvex::PageText GraphNick, GraphNickNumber;
        std::string GraphNickAddress;
        std::string ChartAddress;
    };

    explicit TForm1(bool firstInstance = true, QWidget *parent = nullptr);
    explicit TForm1(Options options, QWidget *parent = nullptr);
    ~TForm1() override;

    /// The application icon at 16, 32 and 48 pixels.
    static QIcon ApplicationIcon();

    /// Settings of the clients of main windows made from now on; tests give them a resolver of theirs.
    static korvex::http::HttpSettings &ClientSettings();

    /// The windows created after this one, or ways to make them at their first use; the commands
    /// that show them do nothing until they are set.
    void SetOtherWindows(korvex::ui::LazyWindow<TForm2> about, korvex::ui::LazyWindow<TForm3> graphByNumber,
                         korvex::ui::LazyWindow<TForm4> help, korvex::ui::LazyWindow<TForm5> chart,
                         korvex::ui::LazyWindow<TForm6> graphByNick);
    /// A window made later (the watch window): it goes to the tray and comes back with this one.
    void AddOtherWindow(QWidget *window);
    /// show(), raise() and activateWindow(), and it counts as the front-most of the other windows.
    void BringForward(QWidget *window);

    /// The first showing: as a window, or with minimised true straight to the tray (minimised
    /// where there is no tray), its show handler then waiting until it is brought back.
    void ShowAtStart(bool minimized = false);

    /// The guard's owner listens for later starts under this name and comes forward when one
    /// asks; a later instance asks the running copy so before it ends.
    void ConnectLaterStarts(const std::string &executableFileName);

    // Tray icon operations. RestoreMainWindow also brings back the windows that went to the tray with it.
    void RestoreMainWindow();
    void HideMainWindow();

    /// A balloon from the tray icon, with the application icon.
    void ShowTrayMessage(const QString &summary, const QString &body);
    /// The tray icon's picture (the watch list marks it while someone is on-line).
    void SetTrayIcon(const QIcon &icon);
    /// The tray icon's tool tip, taken as it is.
    void SetTrayToolTip(const QString &toolTip);
    /// While wanted() says so and a tray is there, the close box takes the program to the tray as
    /// minimising does, and told() runs the first time; "Выход" still ends it.
    void SetCloseToTray(std::function<bool()> wanted, std::function<void()> told);

    /// The field copies as the commands read them now.
    const FieldCopies &Copies() const { return copies_; }
    /// Commands whose fetches run and whose answer is not shown yet.
    std::size_t FetchesRunning() const { return jobs_.Running(); }

    /// "Выход": the settings file written, the fetches stopped, the event loop ended; also what a
    /// logout's SIGTERM or a closed terminal's SIGHUP comes to.
    void Quit();
    /// Writes the settings file as the ending does (a later instance writes nothing); throws what
    /// the write throws.
    void SaveSettings();

  signals:
    /// "Наблюдение" in either menu: the watch window is wanted.
    void WatchRequested();
    /// "Проверить сейчас" in the tray menu: the watch list's next round is wanted now.
    void CheckNowRequested();

  protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void FormCreate();
    void FormShow();
    void FirstShowing();
    void CreateTray();
    void ConnectQuickLinks(const std::array<QAction *, 8> &actions);
    void ClockTick();
    void CancelFetches();

    void Edit1Change(const QString &text);
    void Edit2Change(const QString &text);
    void Edit3Change(const QString &text);
    void Edit4Change(const QString &text);
    void Edit5Change(const QString &text);
    void Edit6Change(const QString &text);
    void Edit8Change(const QString &text);

    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();
    void BitBtn1Click();
    void BitBtn2Click();
    /// A lookup's run in the background: its own button disabled meanwhile, the result written
    /// into output when its fetch ends.
    void RunLookup(QAbstractButton *button, QLineEdit *input, QLineEdit *output,
                   std::function<std::optional<korvex::PageText>(const korvex::Fetcher &)> lookup);
    /// Graph by nick, once the wall fetched for nick has come.
    void ShowGraphByNick(const korvex::PageText &nick, const korvex::PageText &page);
    void Label9Click();
    void Label10Click();
    void N1Click();
    void N2Click();
    void N3Click();
    void N4Click();
    void N24Click();
    void CoolTrayIcon1Click();

    void SetAnswerColour(const QColor &colour);

    std::unique_ptr<Ui::TForm1> ui;
    Options options_;
    FieldCopies copies_;
    // One client a kind of command: status check, lookups, graph by nick.
    korvex::http::HttpClient IdHTTP1{ClientSettings()}, IdHTTP2{ClientSettings()}, IdHTTP3{ClientSettings()};
    // The field copies the background steps read as they run.
    korvex::ui::LiveText statusNick_, lookupNick_, lookupNumber_;
    QSystemTrayIcon *CoolTrayIcon1 = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QTimer *clockTimer_ = nullptr;
    korvex::ui::LazyWindow<TForm2> form2_;
    korvex::ui::LazyWindow<TForm3> form3_;
    korvex::ui::LazyWindow<TForm4> form4_;
    korvex::ui::LazyWindow<TForm5> form5_;
    korvex::ui::LazyWindow<TForm6> form6_;
    // The slider position read at the first showing, for a chart window made after it.
    std::optional<int> sliderAtFirstShowing_;
    korvex::ui::WindowGroup *windows_ = nullptr;
    korvex::ui::LaterStarts *laterStarts_ = nullptr;
    bool shownOnce_ = false;
    bool closing_ = false;
    bool quitting_ = false; // "Выход": the close box's choice does not apply
    std::function<bool()> closeToTray_;
    std::function<void()> toldInTray_;
    // Last, so its jobs are stopped and joined before the clients and texts they use go.
    korvex::ui::BackgroundJobs jobs_;
};
