#pragma once
#include <QWidget>

#include <memory>

namespace Ui {
class TForm2;
}

/// About window: the program, its credits and links.
class TForm2 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

  private:
    std::unique_ptr<Ui::TForm2> ui;
};
