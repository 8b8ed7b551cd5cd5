// The embedded browser, kept out of the executable: Qt WebEngine costs start-up time and memory that
// only a graph or chart window needs.
#include "ui/browser_pane.h"

#include <QObject>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

bool IsWeb(const QUrl &url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// A page reached over plain HTTP may be anyone's: it stays on the site the program sent the pane
// to. Another address is the user's browser's to open, and only when the user clicked a link to it.
class SitePage final : public QWebEnginePage {
  public:
    SitePage(QWebEngineProfile *profile, std::function<void(const QUrl &)> openOutside)
        : QWebEnginePage(profile, profile), openOutside_(std::move(openOutside)) {}

    void AllowHostOf(const QUrl &url) { host_ = url.host(); }

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        if (IsWeb(url) && !host_.isEmpty() && url.host().compare(host_, Qt::CaseInsensitive) == 0)
            return true;
        if (type == NavigationTypeLinkClicked && isMainFrame && IsWeb(url) && openOutside_)
            openOutside_(url);
        return false;
    }

    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; } // no popups

  private:
    std::function<void(const QUrl &)> openOutside_;
    QString host_;
};

class WebPane final : public QWebEngineView, public korvex::ui::BrowserPane {
  public:
    WebPane(QWidget *parent, std::function<void(bool)> loadFinished,
            std::function<void(const QUrl &)> openOutside)
        : QWebEngineView(parent), profile_(new QWebEngineProfile(this)) { // no storage name: off the record
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        connect(profile_, &QWebEngineProfile::downloadRequested, this,
                [](QWebEngineDownloadRequest *download) { download->cancel(); });
        page_ = new SitePage(profile_, std::move(openOutside));
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        setPage(page_);
        connect(this, &QWebEngineView::loadFinished, this, [callback = std::move(loadFinished)](bool ok) {
            if (callback)
                callback(ok);
        });
    }
    ~WebPane() override {
        delete page_; // before its profile, as Qt WebEngine requires
    }
    QWidget *widget() override { return this; }
    void navigate(const QUrl &url) override {
        page_->AllowHostOf(url);
        load(url);
    }
    void reload() override { QWebEngineView::reload(); }
    QUrl url() const override { return QWebEngineView::url(); }
    QString title() const override { return QWebEngineView::title(); }

  private:
    QWebEngineProfile *profile_;
    SitePage *page_ = nullptr;
};

class WebModule final : public QObject, public korvex::ui::BrowserModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KorvexBrowserModule_iid)
    Q_INTERFACES(korvex::ui::BrowserModule)
  public:
    korvex::ui::BrowserPane *createPane(QWidget *parent, std::function<void(bool)> loadFinished,
                                        std::function<void(const QUrl &)> openOutside) override {
        return new WebPane(parent, std::move(loadFinished), std::move(openOutside));
    }
};

} // namespace

#include "browser_module.moc"
