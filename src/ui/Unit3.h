#pragma once
#include "ui/graph_window.h"

#include <memory>

namespace Ui {
class TForm3;
}

/// A member's referral graph by account number, in an embedded browser.
class TForm3 final : public korvex::ui::GraphWindow {
    Q_OBJECT
  public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

  private:
    std::unique_ptr<Ui::TForm3> ui;
};
