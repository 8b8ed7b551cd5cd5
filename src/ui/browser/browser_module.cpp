// The embedded browser, kept out of the executable: Qt WebEngine costs start-up time and memory that
// only a graph or chart window needs.
#include "ui/browser_pane.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

#include <signal.h>
#include <unistd.h>

#include <deque>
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

    // Called on the UI thread (Qt 6), so allowed_ needs no lock. A shared or service worker
    // outlives the page and its sockets are not seen here: its script is never fetched.
    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        if (!Allows(info.requestUrl()) ||
            info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSharedWorker ||
            info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeServiceWorker)
            info.block(true);
    }

  private:
    std::optional<Origin> allowed_;
};

// The engine's switches, for what no interceptor sees. Workers that outlive the page, WebTransport
// and WebRTC's UDP are off; every connection the engine would make to another server goes to a
// proxy that is not there (a privileged port on loopback nothing of ours listens on), so a socket
// that slips past the interceptor, a peer connection's TCP or a redirect's connection reaches no one.
QByteArray EngineSwitches(const Origin &site) {
    QString host = site.host;
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return "--disable-shared-workers --disable-blink-features=WebTransport"
           " --force-webrtc-ip-handling-policy=disable_non_proxied_udp"
           " --proxy-server=socks5://127.0.0.1:1 --proxy-bypass-list=<-loopback>;" +
           QUrl::toAce(host) + ':' + QByteArray::number(site.port);
}

// No storage name: off the record. Even so the engine makes its folder under the data folder for
// a page's databases (kept in memory all the same); under /dev/null no folder can ever be made.
QWebEngineProfile *Unstored(QWebEngineProfile *profile) {
    profile->setPersistentStoragePath(QStringLiteral("/dev/null/korvex"));
    profile->setCachePath(QStringLiteral("/dev/null/korvex"));
    return profile;
}

// The engine reads its switches once, when the first profile starts it. They are taken away again
// at once, so that no program started from here (the user's own browser) inherits them.
QWebEngineProfile *NewProfile(QObject *parent, const std::optional<Origin> &site) {
    static bool started = false;
    if (started)
        return Unstored(new QWebEngineProfile(parent));
    started = true;
    static constexpr char kFlags[] = "QTWEBENGINE_CHROMIUM_FLAGS";
    const bool had = qEnvironmentVariableIsSet(kFlags);
    const QByteArray before = qgetenv(kFlags);
    // No site, no direct server at all: the bypass names none. The user's own switches come first,
    // so that ours hold where both name one.
    const QByteArray ours =
        EngineSwitches(site.value_or(Origin{QStringLiteral("http"), QStringLiteral("invalid"), 0}));
    qputenv(kFlags, before.trimmed().isEmpty() ? ours : before + ' ' + ours);
    auto *profile = new QWebEngineProfile(parent);
    if (had)
        qputenv(kFlags, before);
    else
        qunsetenv(kFlags);
    return Unstored(profile);
}

QWebEngineScript Script(const char *name, QWebEngineScript::ScriptWorldId world, bool subFrames,
                        const char *source) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(subFrames);
    script.setSourceCode(QString::fromLatin1(source));
    return script;
}

// A second fence behind the switches, for an engine that lacks one: the page's own world never
// sees the constructors of what would leave the site unseen.
const char kFence[] = R"JS((function () {
  ['SharedWorker', 'ServiceWorker', 'ServiceWorkerContainer', 'ServiceWorkerRegistration',
   'RTCPeerConnection', 'webkitRTCPeerConnection', 'RTCDataChannel', 'RTCIceTransport',
   'RTCSctpTransport', 'RTCDtlsTransport', 'WebTransport', 'WebSocketStream']
    .forEach(function (name) { try { delete window[name]; } catch (e) {} });
  try { delete Navigator.prototype.serviceWorker; } catch (e) {}
})();)JS";

// In a world of its own, out of the page's reach: the link under the user's last real click, for
// as long as no other press or key came. korvexTakeLink(address) spends it when it is that address.
const char kLinkWatch[] = R"JS((function () {
  var link = '';
  function anchorOf(node) {
    for (; node; node = node.parentNode || node.host)
      if ((node.localName === 'a' || node.localName === 'area') && node.href) return String(node.href);
    return '';
  }
  function forget(event) { if (event.isTrusted) link = ''; }
  addEventListener('mousedown', forget, true);
  addEventListener('pointerdown', forget, true);
  addEventListener('keydown', forget, true);
  addEventListener('click', function (event) { if (event.isTrusted) link = anchorOf(event.target); }, true);
  window.korvexTakeLink = function (address) {
    var same = false;
    try { same = link !== '' && new URL(address).href === new URL(link).href; } catch (e) {}
    if (same) link = '';
    return same;
  };
})();)JS";

// The user's own click or key in the view. A page's script can navigate at any time and Chromium
// types that as a link click; only a real press within a second before lets one address out.
class Gestures final : public QObject {
  public:
    explicit Gestures(QWidget *view) : QObject(view) { Watch(view); }

    bool Live() const { return !spent_ && !window_.hasExpired(); }
    // Spends the gesture: true at most once per press.
    bool Take() {
        if (!Live())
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
// open, and only when the user clicked a link to it.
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
        QWebEngineSettings *pageSettings = settings();
        pageSettings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        pageSettings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        pageSettings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    }

  protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        if (siteOnly_->Allows(url))
            return true;
        // Chromium calls a script's navigation after a press a link click too: the address must be
        // that of the link the user clicked, which the page's world cannot forge.
        if (type == NavigationTypeLinkClicked && isMainFrame && IsWeb(url) && openOutside_ && gestures_ &&
            gestures_->Live())
            runJavaScript(
                QStringLiteral("korvexTakeLink(%1[0])")
                    .arg(QString::fromUtf8(QJsonDocument(QJsonArray{url.toString(QUrl::FullyEncoded)})
                                               .toJson(QJsonDocument::Compact))),
                QWebEngineScript::ApplicationWorld,
                [self = QPointer<SitePage>(this), url](const QVariant &clicked) {
                    if (self && self->gestures_ && clicked.toBool() && self->gestures_->Take())
                        self->openOutside_(url);
                });
        return false;
    }

    QWebEnginePage *createWindow(WebWindowType) override {
        return nullptr;
    } // no popups

    // Dialogs would be application-modal: a page looping on alert() would lock the program. A
    // leave-page question never comes: every load is a fresh page.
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

// What a renderer uses, from /proc: resident memory and processor time.
struct RendererUse {
    qint64 residentBytes = 0;
    qint64 cpuTicks = 0;
};

std::optional<RendererUse> UseOf(qint64 pid) {
    RendererUse use;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            use.residentBytes = line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    use.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();
    return use;
}

class WebPane final : public QWebEngineView, public korvex::ui::BrowserPane {
  public:
    WebPane(QWidget *parent, const QUrl &site, std::function<void(bool)> loadFinished,
            std::function<void(const QUrl &)> openOutside)
        : QWebEngineView(parent), profile_(NewProfile(this, Origin::Of(site))),
          siteOnly_(new SiteOnly(profile_)), gestures_(new Gestures(this)),
          openOutside_(std::move(openOutside)), watch_(new QTimer(this)) {
        profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile_->setUrlRequestInterceptor(siteOnly_);
        profile_->scripts()->insert(Script("korvex-fence", QWebEngineScript::MainWorld, true, kFence));
        profile_->scripts()->insert(
            Script("korvex-links", QWebEngineScript::ApplicationWorld, false, kLinkWatch));
        connect(profile_, &QWebEngineProfile::downloadRequested, this,
                [](QWebEngineDownloadRequest *download) { download->cancel(); });
        FreshPage();
        connect(this, &QWebEngineView::loadFinished, this, [callback = std::move(loadFinished)](bool ok) {
            if (callback)
                callback(ok);
        });
        connect(watch_, &QTimer::timeout, this, [this] { WatchRenderer(); });
        watch_->start(kWatchMs);
    }
    ~WebPane() override {
        delete page_; // before its profile, as Qt WebEngine requires
    }
    QWidget *widget() override { return this; }
    void navigate(const QUrl &url) override {
        siteOnly_->Allow(Origin::Of(url));
        address_ = url;
        Load();
    }
    void reload() override {
        if (!address_.isEmpty())
            Load();
    }
    QUrl url() const override { return page_->url().isEmpty() ? address_ : page_->url(); }
    QString title() const override { return page_->title(); }

  protected:
    // Closed or put away, the pane keeps no page running; shown again, it loads its address anew.
    void hideEvent(QHideEvent *event) override {
        QWebEngineView::hideEvent(event);
        if (!event->spontaneous() && !address_.isEmpty() && !ended_) {
            ended_ = true;
            FreshPage();
        }
    }
    void showEvent(QShowEvent *event) override {
        QWebEngineView::showEvent(event);
        // Later, so that a navigation right after the showing loads only its own address.
        if (!event->spontaneous() && ended_)
            QTimer::singleShot(0, this, [this] {
                if (ended_ && isVisible())
                    Load();
            });
    }

  private:
    static constexpr int kWatchMs = 250;
    static constexpr qint64 kMaxResidentBytes = qint64(1) << 30;
    static constexpr qint64 kBusyWindowMs = 10000;

    void Load() {
        FreshPage();
        ended_ = !isVisible();
        if (!ended_)
            page_->load(address_);
    }

    // A new page for every load: nothing the old one set (a leave-page question, a loop, a
    // worker) outlives it, and its renderer goes with it.
    void FreshPage() {
        SitePage *old = page_;
        page_ = new SitePage(profile_, siteOnly_, gestures_, openOutside_);
        setPage(page_);
        busy_.clear();
        delete old;
    }

    // A renderer past 1 GiB, or one keeping a core busy for 10 s where no one sees it, is ended;
    // the view then shows what it shows for a crashed renderer.
    void WatchRenderer() {
        const qint64 pid = page_->renderProcessPid();
        if (pid <= 0 || pid != watchedPid_) {
            busy_.clear();
            watchedPid_ = pid;
        }
        if (pid <= 0)
            return;
        const std::optional<RendererUse> use = UseOf(pid);
        if (!use)
            return;
        if (use->residentBytes > kMaxResidentBytes) {
            End(pid);
            return;
        }
        if (isVisible() && !window()->isMinimized()) {
            busy_.clear();
            return;
        }
        if (!clock_.isValid())
            clock_.start();
        busy_.push_back({clock_.elapsed(), use->cpuTicks});
        while (busy_.size() > 1 && busy_.back().first - busy_[1].first >= kBusyWindowMs)
            busy_.pop_front();
        const qint64 spanMs = busy_.back().first - busy_.front().first;
        static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const double cpuMs =
            double(busy_.back().second - busy_.front().second) * 1000.0 / double(ticksPerSecond);
        // Half a core counts as busy: Chromium lowers a hidden renderer's priority, and on a busy
        // machine an endless loop there gets less than a whole core.
        if (spanMs >= kBusyWindowMs && cpuMs >= 0.5 * double(spanMs))
            End(pid);
    }
    void End(qint64 pid) {
        busy_.clear();
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    QWebEngineProfile *profile_;
    SiteOnly *siteOnly_;
    Gestures *gestures_;
    std::function<void(const QUrl &)> openOutside_;
    QTimer *watch_;
    SitePage *page_ = nullptr;
    QUrl address_;
    bool ended_ = false; // the page was taken away while hidden; the address waits for the next showing
    qint64 watchedPid_ = 0;
    QElapsedTimer clock_;
    std::deque<std::pair<qint64, qint64>> busy_; // (ms, CPU ticks) while unseen
};

class WebModule final : public QObject, public korvex::ui::BrowserModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KorvexBrowserModule_iid)
    Q_INTERFACES(korvex::ui::BrowserModule)
  public:
    korvex::ui::BrowserPane *createPane(QWidget *parent, const QUrl &site,
                                        std::function<void(bool)> loadFinished,
                                        std::function<void(const QUrl &)> openOutside) override {
        return new WebPane(parent, site, std::move(loadFinished), std::move(openOutside));
    }
};

} // namespace

#include "browser_module.moc"
