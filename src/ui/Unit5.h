#pragma once
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class TForm5;
}

/// The credit-exchange chart, with timed reloads and adjustable opacity.
class TForm5 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm5(QWidget *parent = nullptr);
    ~TForm5() override;

    /// Shows address (Windows-1251 bytes) in the embedded browser; returns at once.
    void NavigateTo(const std::string &address);

    /// The opacity slider's position (7 to 25).
    int TrackBarPosition() const;

    /// Moves the slider; it brings the value into 7 to 25, and a changed position sets the opacity.
    void SetTrackBarPosition(int position);

  private:
    std::unique_ptr<Ui::TForm5> ui;
};
