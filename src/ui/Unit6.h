#pragma once
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class TForm6;
}

/// A member's referral graph by nick, in an embedded browser.
class TForm6 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm6(QWidget *parent = nullptr);
    ~TForm6() override;

    /// Shows address (Windows-1251 bytes) in the embedded browser; returns at once.
    void NavigateTo(const std::string &address);

  private:
    std::unique_ptr<Ui::TForm6> ui;
};
