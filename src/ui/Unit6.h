#pragma once
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class TForm6;
}
namespace korvex::ui {
class BrowserPane;
class LazyBrowser;
} // namespace korvex::ui

/// A member's referral graph by nick, in an embedded browser.
class TForm6 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm6(QWidget *parent = nullptr);
    ~TForm6() override;

    /// Shows address (Windows-1251 bytes) in the embedded browser; returns at once.
    void NavigateTo(const std::string &address);

    /// The embedded browser, once the first navigation has made it.
    korvex::ui::BrowserPane *Browser() const;

  signals:
    /// A page load ended, well or not.
    void PageLoaded(bool ok);

  private:
    std::unique_ptr<Ui::TForm6> ui;
    std::unique_ptr<korvex::ui::LazyBrowser> browser;
};
