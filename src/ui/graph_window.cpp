/*
 * A top-level window with title, system menu and close button plus the subclass's own buttons,
 * holding a LazyBrowser made in a place of the form.
 */
#include "ui/graph_window.h"

#include "ui/browser_pane.h"

namespace korvex::ui {

GraphWindow::GraphWindow(QWidget *parent, Qt::WindowFlags buttons)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | buttons) {}

GraphWindow::~GraphWindow() = default;

void GraphWindow::PlaceBrowserIn(QWidget *place) {
    browser_ = std::make_unique<LazyBrowser>(place, [this](bool ok) { emit PageLoaded(ok); });
}

void GraphWindow::NavigateTo(const std::string &address) {
    // Needs PlaceBrowserIn first, since browser_ stays null until then.
    browser_->navigate(address);
}

BrowserPane *GraphWindow::Browser() const {
    return browser_->pane();
}

} // namespace korvex::ui
