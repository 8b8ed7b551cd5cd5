#pragma once
#include <QLineEdit>

class QToolButton;

namespace korvex::ui {

/// A number box: its value is the whole number typed, unclamped while it has the focus (text that
/// is not a whole number counts as the minimum); the spin buttons and the up and down keys step
/// within the range; leaving the box brings the value into range and writes it back. Only digits,
/// signs, the decimal separator and control keys other than Enter can be typed; others beep.
class SpinEdit final : public QLineEdit {
    Q_OBJECT
  public:
    explicit SpinEdit(QWidget *parent = nullptr);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    void setRange(int minimum, int maximum);

    int value() const;
    /// Writes value, brought into range, as the text.
    void setValue(int value);
    void stepBy(int steps);

  signals:
    /// A key was refused (after the beep).
    void keyRefused();

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    int bounded(int value) const;

    int minimum_ = 1;
    int maximum_ = 60;
    QToolButton *up_;
    QToolButton *down_;
};

} // namespace korvex::ui
