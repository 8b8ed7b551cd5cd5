#pragma once
#include <QWidget>

#include <memory>
#include <string>

namespace korvex::ui {

class BrowserPane;
class LazyBrowser;

/// What the two referral-graph windows share: a window of an embedded browser made at its first
/// navigation into a place of the window's form.
class GraphWindow : public QWidget {
    Q_OBJECT
  public:
    ~GraphWindow() override;

    /// Shows address (Windows-1251 bytes) in the embedded browser; returns at once.
    void NavigateTo(const std::string &address);

    /// The embedded browser, once the first navigation has made it.
    BrowserPane *Browser() const;

  signals:
    /// A page load ended, well or not.
    void PageLoaded(bool ok);

  protected:
    GraphWindow(QWidget *parent, Qt::WindowFlags buttons);
    /// The form's widget the browser fills; called once, after the form is set up.
    void PlaceBrowserIn(QWidget *place);

  private:
    std::unique_ptr<LazyBrowser> browser_;
};

} // namespace korvex::ui
