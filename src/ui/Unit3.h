#pragma once
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class TForm3;
}
namespace korvex::ui {
class BrowserPane;
class LazyBrowser;
} // namespace korvex::ui

/// A member's referral graph by account number, in an embedded browser.
class TForm3 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

    /// Shows address (Windows-1251 bytes) in the embedded browser; returns at once.
    void NavigateTo(const std::string &address);

    /// The embedded browser, once the first navigation has made it.
    korvex::ui::BrowserPane *Browser() const;

  signals:
    /// A page load ended, well or not.
    void PageLoaded(bool ok);

  private:
    std::unique_ptr<Ui::TForm3> ui;
    std::unique_ptr<korvex::ui::LazyBrowser> browser;
};
