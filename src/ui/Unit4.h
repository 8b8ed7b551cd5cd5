#pragma once
#include <QWidget>

#include <memory>

class QRadioButton;
class QLabel;

namespace Ui {
class TForm4;
}

/// Help: six pictures, one per topic, picked by a column of radio buttons.
class TForm4 final : public QWidget {
    Q_OBJECT
  public:
    enum class Topic { Start, Lookup, Wall, Graph, Status, Watch };

    explicit TForm4(QWidget *parent = nullptr);
    ~TForm4() override;

    /// F1: shows the window at its start page, even when that page's button was already checked.
    void ShowStartPage();

    /// A section heading: shows the window and checks the topic's button.
    void ShowTopic(Topic topic);

  private:
    /// Shows picture alone; a button's handler, run when the button becomes checked.
    void ShowOnly(QLabel *picture);
    QRadioButton *ButtonOf(Topic topic) const;
    /// Decodes a picture the first time it is about to be seen: six full pages would cost the
    /// program's start-up about 7 MiB and 40 ms for a window most runs never open.
    void LoadPicture(QLabel *picture);

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    std::unique_ptr<Ui::TForm4> ui;
};
