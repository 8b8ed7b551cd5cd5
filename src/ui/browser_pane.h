#pragma once
#include <QString>
#include <QUrl>
#include <QtPlugin>

#include <functional>
#include <string>

class QWidget;

namespace korvex::ui {

/// One embedded browser; its widget belongs to the parent it was made in and dies with it.
class BrowserPane {
  public:
    virtual ~BrowserPane() = default;
    virtual QWidget *widget() = 0;
    /// Starts loading url and returns at once.
    virtual void navigate(const QUrl &url) = 0;
    /// Loads the current address again, in a fresh page, taking it from the cache where the cache allows.
    virtual void reload() = 0;
    virtual QUrl url() const = 0;
    virtual QString title() const = 0;
};

/// What the browser module hands out: panes, each calling back when a load ends. A pane and every
/// request of its pages stay on the scheme, host and port it was sent to; another http(s) address
/// goes to openOutside only when the user clicked a link to it in the pane, once for each click.
/// Every navigation and reload starts a fresh page; a hidden pane holds no page and loads its
/// address again when shown.
class BrowserModule {
  public:
    virtual ~BrowserModule() = default;
    /// The first pane's site is the only server the engine ever connects to directly, for the rest
    /// of the process: the engine starts with it.
    virtual BrowserPane *createPane(QWidget *parent, const QUrl &site,
                                    std::function<void(bool ok)> loadFinished,
                                    std::function<void(const QUrl &url)> openOutside) = 0;
};

/// Loads the browser module the first time it is asked for (throws std::runtime_error when it cannot).
BrowserModule &LoadBrowserModule();

/// Makes a pane for site filling container, loading the module first if need be.
BrowserPane *CreateBrowserPane(QWidget *container, const QUrl &site,
                               std::function<void(bool ok)> loadFinished);

/// The pane of one window, made in container at the window's first navigation.
class LazyBrowser {
  public:
    LazyBrowser(QWidget *container, std::function<void(bool ok)> loadFinished)
        : container_(container), loadFinished_(std::move(loadFinished)) {}

    /// Loads address (Windows-1251 bytes); throws when the browser cannot start or refuses it.
    void navigate(const std::string &address);
    /// Reloads the page shown; nothing before the first navigation.
    void reload();
    BrowserPane *pane() const { return pane_; }

  private:
    QWidget *container_;
    std::function<void(bool ok)> loadFinished_;
    BrowserPane *pane_ = nullptr;
};

/// The address bytes (Windows-1251) as the browser's URL; throws when the browser would refuse it.
QUrl BrowserUrl(const std::string &address);

} // namespace korvex::ui

#define KorvexBrowserModule_iid "ru.korvex.BrowserModule/3"
Q_DECLARE_INTERFACE(korvex::ui::BrowserModule, KorvexBrowserModule_iid)
