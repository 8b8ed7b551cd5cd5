// The embedded browser, kept out of the executable: Qt WebEngine costs start-up time and memory that
// only a graph or chart window needs.
#include "ui/browser_pane.h"

#include <QDeadlineTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

#include <functional>
#include <optional>
#include <utility>

namespace {

bool IsWeb(const QUrl &url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// Scheme, host and port of an address, the part a request must share with the page the pane was
// sent to. A WebSocket to that server counts as the server's own.
struct Origin {
    QString scheme;
    QString host;
    int port = -1;

    static std::optional<Origin> Of(const QUrl &url) {
        QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("ws"))
            scheme = QStringLiteral("http");
        else if (scheme == QLatin1String("wss"))
            scheme = QStringLiteral("https");
        if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
            return std::nullopt;
        const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
        return Origin{scheme, url.host().toLower(), port};
    }
    bool operator==(const Origin &) const = default;
};

// Everything the pane's profile fetches stays on the site: subresources, XHR and fetch, WebSocket,
// beacons and documents alike. Before the first navigation nothing may go anywhere.
class SiteOnly final : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void Allow(std::optional<Origin> origin) { allowed_ = std::move(origin); }
    bool Allows(const QUrl &url) const { return allowed_ && Origin::Of(url) == allowed_; }

    // Called on the UI thread (Qt 6), so allowed_ needs no lock.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (!Allows(info.requestUrl()))
            info.block(true);
    }

  private:
    std::optional<Origin> allowed_;
};

// The user's own click or key in the view. A page's script can navigate at any time and Chromium
// types that as a link click; only a real press within a second before lets one address out.
class Gestures final : public QObject {
  public:
    explicit Gestures(QWidget *view) : QObject(view) { Watch(view); }

    // Spends the gesture: true at most once per press.
    bool Take() {
        if (spent_ || window_.hasExpired())
            return false;
        spent_ = true;
        return true;
    }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        switch (event->type()) {
        case QEvent::ChildAdded: // the focus proxy is made after the view, when a page first renders
            if (auto *child = static_cast<QChildEvent *>(event)->child(); child->isWidgetType())
                Watch(static_cast<QWidget *>(child));
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
            Press();
            break;
        case QEvent::KeyPress:
            if (!static_cast<QKeyEvent *>(event)->isAutoRepeat())
                Press();
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::KeyRelease:
        case QEvent::TouchEnd:
            // A link follows on release: the second counts from there, for the same gesture.
            if (!spent_ &&
                !(event->type() == QEvent::KeyRelease && static_cast<QKeyEvent *>(event)->isAutoRepeat()))
                window_.setRemainingTime(kWindowMs);
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    static constexpr int kWindowMs = 1000;

    void Watch(QWidget *widget) {
        widget->removeEventFilter(this); // never twice on one widget
        widget->installEventFilter(this);
    }
    void Press() {
        spent_ = false;
        window_.setRemainingTime(kWindowMs);
    }

    QDeadlineTimer window_{0};
    bool spent_ = true;
};

// A page reached over plain HTTP may be anyone's: it stays on the address the program sent the
// pane to, shows no dialogs and gets no permissions. Another address is the user's browser's to
// open, and only when the user's own click or key asked for it.
class SitePage final : public QWebEnginePage {
  public:
    SitePage(QWebEngineProfile *profile, SiteOnly *siteOnly, Gestures *gestures,
             std::function<void(const QUrl &)> openOutside)
        : QWebEnginePage(profile, profile), siteOnly_(siteOnly), gestures_(gestures),
          openOutside_(std::move(openOutside)) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        connect(this, &QWebEnginePage::permissionRequested, this,
                [](QWebEnginePermission permission) { permission.deny(); });
#else
        connect(this, &QWebEnginePage::featurePermissionRequested, this,
                [this](const QUrl &origin, Feature feature) {
                    setFeaturePermission(origin, feature, PermissionDeniedByUser);
                });
#endif
    }

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        if (siteOnly_->Allows(url))
            return true;
        if (type == NavigationTypeLinkClicked && isMainFrame && IsWeb(url) && openOutside_ && gestures_ &&
            gestures_->Take())
            openOutside_(url);
        return false;
    }

    QWebEnginePage *createWindow(WebWindowType) override {
        return nullptr;
    } // no popups

    // Dialogs would be application-modal: a page looping on alert() would lock the program.
    void javaScriptAlert(const QUrl &, const QString &) override {}
    bool javaScriptConfirm(const QUrl &, const QString &) override {
        return false;
    }
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override {
        return false;
    }

  private:
    SiteOnly *siteOnly_;
    QPointer<Gestures> gestures_;
    std::function<void(const QUrl &)> openOutside_;
};

class WebPane final : public QWebEngineView, public korvex::ui::BrowserPane {
  public:
    WebPane(QWidget *parent, std::function<void(bool)> loadFinished,
            std::function<void(const QUrl &)> openOutside)
        : QWebEngineView(parent), profile_(new QWebEngineProfile(this)), // no storage name: off the record
          siteOnly_(new SiteOnly(profile_)), gestures_(new Gestures(this)) {
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile_->setUrlRequestInterceptor(siteOnly_);
        connect(profile_, &QWebEngineProfile::downloadRequested, this,
                [](QWebEngineDownloadRequest *download) { download->cancel(); });
        page_ = new SitePage(profile_, siteOnly_, gestures_, std::move(openOutside));
        QWebEngineSettings *settings = page_->settings();
        settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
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
        siteOnly_->Allow(Origin::Of(url));
        load(url);
    }
    void reload() override { QWebEngineView::reload(); }
    QUrl url() const override { return QWebEngineView::url(); }
    QString title() const override { return QWebEngineView::title(); }

  private:
    QWebEngineProfile *profile_;
    SiteOnly *siteOnly_;
    Gestures *gestures_;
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
