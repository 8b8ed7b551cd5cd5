// The embedded browser, kept out of the executable: Qt WebEngine costs start-up time and memory that
// only a graph or chart window needs.
#include "browser_pane.h"

#include <QObject>
#include <QWebEngineView>

namespace {

class WebPane final : public QWebEngineView, public korvex::ui::BrowserPane {
  public:
    WebPane(QWidget *parent, std::function<void(bool)> loadFinished) : QWebEngineView(parent) {
        connect(this, &QWebEngineView::loadFinished, this, [callback = std::move(loadFinished)](bool ok) {
            if (callback)
                callback(ok);
        });
    }
    QWidget *widget() override { return this; }
    void navigate(const QUrl &url) override { load(url); }
    void reload() override { QWebEngineView::reload(); }
    QUrl url() const override { return QWebEngineView::url(); }
    QString title() const override { return QWebEngineView::title(); }
};

class WebModule final : public QObject, public korvex::ui::BrowserModule {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID KorvexBrowserModule_iid)
    Q_INTERFACES(korvex::ui::BrowserModule)
  public:
    korvex::ui::BrowserPane *createPane(QWidget *parent, std::function<void(bool)> loadFinished) override {
        return new WebPane(parent, std::move(loadFinished));
    }
};

} // namespace

#include "browser_module.moc"
