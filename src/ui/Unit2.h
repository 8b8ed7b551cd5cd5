/*
 * Declares the about window, which sends clicks on five labels through its own event filter to
 * private handlers.
 */
#pragma once
#include <QWidget>

#include <functional>
#include <map>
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

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void Label6Click();
    void Label8Click();
    void Label14Click();
    void Label12Click();
    void Label9Click();

    std::unique_ptr<Ui::TForm2> ui;
    // Keyed by label. It is filled once in the constructor and read by eventFilter to find a
    // click's handler.
    std::map<QObject *, std::function<void()>> clicks;
};
