#pragma once
#include "ui/graph_window.h"

#include <memory>

namespace Ui {
class TForm6;
}

/// A member's referral graph by nick, in an embedded browser.
class TForm6 final : public korvex::ui::GraphWindow {
    Q_OBJECT
  public:
    explicit TForm6(QWidget *parent = nullptr);
    ~TForm6() override;

  private:
    std::unique_ptr<Ui::TForm6> ui;
};
