#include "ui/browser_pane.h"

#include "core/cp1251.h"
#include "ui/open_address.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QVBoxLayout>
#include <QWidget>

#include <stdexcept>

QT_BEGIN_NAMESPACE
// Exported by QtGui but not declared in its public headers; Qt WebEngine reads it when it starts.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
QT_END_NAMESPACE

namespace korvex::ui {
namespace {

QStringList ModuleCandidates() {
    QStringList candidates;
    if (const QString forced = qEnvironmentVariable("KORVEX_BROWSER_MODULE"); !forced.isEmpty())
        candidates << forced;
    const QDir appDir(QCoreApplication::applicationDirPath());
    candidates << appDir.filePath(QStringLiteral(KORVEX_BROWSER_MODULE_FILE));
    candidates << QDir::cleanPath(
        appDir.filePath(QStringLiteral(KORVEX_BROWSER_INSTALL_DIR "/" KORVEX_BROWSER_MODULE_FILE)));
    return candidates;
}

// Qt WebEngine needs a global shared OpenGL context, or it cannot draw and may crash. Setting
// Qt::AA_ShareOpenGLContexts before QApplication would build one at every start-up, costing time
// and memory even when no browser is ever opened; made here, just before the module is loaded,
// only the first graph or chart pays for it.
void ProvideShareContext() {
    if (qt_gl_global_share_context() || QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts))
        return;
    // Set even when no OpenGL is to be had (offscreen): Qt WebEngine then draws in software, but
    // without any share context it dereferences a null one.
    auto *context = new QOpenGLContext; // lives as long as the process, like Qt WebEngine's own
    context->create();
    qt_gl_set_global_share_context(context);
}

} // namespace

BrowserModule &LoadBrowserModule() {
    static BrowserModule *module = nullptr;
    // Only holds the loader of the module found: it lives as long as the process (see below), and
    // held here it is not a leak to LeakSanitizer.
    [[maybe_unused]] static QPluginLoader *kept = nullptr;
    if (module)
        return *module;
    ProvideShareContext();
    QString errors;
    for (const QString &candidate : ModuleCandidates()) {
        const QFileInfo file(candidate);
        if (!file.exists())
            continue;
        // Never unloaded: Qt WebEngine cannot be started twice in one process. An absolute path, as
        // a relative one would be looked up in the library paths instead.
        auto *loader = new QPluginLoader(file.absoluteFilePath());
        if (auto *found = qobject_cast<BrowserModule *>(loader->instance())) {
            module = found;
            kept = loader;
            return *module;
        }
        errors = loader->errorString();
        delete loader;
    }
    if (errors.isEmpty())
        errors = QStringLiteral("module " KORVEX_BROWSER_MODULE_FILE " not found");
    // Error texts are Windows-1251, as the error box reads them.
    throw std::runtime_error("Cannot start the embedded browser: " +
                             korvex::Utf8ToCp1251(errors.toStdString()));
}

BrowserPane *CreateBrowserPane(QWidget *container, const QUrl &site,
                               std::function<void(bool ok)> loadFinished) {
    // The user's browser, through the opener tests replace.
    auto openOutside = [container](const QUrl &url) {
        OpenAddress(container->window(), url.toEncoded().toStdString());
    };
    BrowserPane *pane = LoadBrowserModule().createPane(container, site, std::move(loadFinished), openOutside);
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pane->widget());
    pane->widget()->show();
    return pane;
}

QUrl BrowserUrl(const std::string &address) {
    const QUrl url = AddressUrl(address);
    if (!url.isValid() || url.isRelative())
        throw std::runtime_error("Invalid address: " + address);
    return url;
}

void LazyBrowser::navigate(const std::string &address) {
    const QUrl url = BrowserUrl(address);
    if (!pane_)
        pane_ = CreateBrowserPane(container_, url, loadFinished_);
    pane_->navigate(url);
}

void LazyBrowser::reload() {
    if (pane_)
        pane_->reload();
}

} // namespace korvex::ui
