/*
 * Makes a line edit act as an integer spin box. Two auto-repeating arrow buttons sit in a right
 * margin of the text. They, the Up and Down keys and the accessible value all go through stepBy
 * and setValue, which clamp to the range. value() parses the text on each call, so the text and
 * the range are the only state. keyPressEvent filters typing, and focusOutEvent clamps the text
 * when the focus leaves.
 */
#include "ui/spin_edit.h"

#include "ui/spin_edit_accessible.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QToolButton>

#include <algorithm>

namespace korvex::ui {
namespace {

// Width of the button column: the constructor reserves it as a right text margin, and resizeEvent
// puts both buttons in it.
constexpr int kButtonWidth = 15;

QToolButton *SpinButton(QWidget *parent, Qt::ArrowType arrow, const char *name) {
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setArrowType(arrow);
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus); // clicking keeps the text's own focus
    button->setCursor(Qt::ArrowCursor);
    return button;
}

} // namespace

SpinEdit::SpinEdit(QWidget *parent)
    : QLineEdit(parent), up_(SpinButton(this, Qt::UpArrow, "up")),
      down_(SpinButton(this, Qt::DownArrow, "down")) {
    setTextMargins(0, 0, kButtonWidth, 0);
    setText(QString::number(minimum_));
    connect(up_, &QToolButton::clicked, this, [this] { stepBy(1); });
    connect(down_, &QToolButton::clicked, this, [this] { stepBy(-1); });
    ExposeAsSpinBox(this);
}

void SpinEdit::setRange(int minimum, int maximum) {
    minimum_ = minimum;
    // A maximum below the minimum is raised to it, so std::clamp always gets minimum <= maximum.
    // For example, setRange(5, 2) gives 5..5. The current text is not clamped here.
    maximum_ = std::max(minimum, maximum);
}

int SpinEdit::bounded(int value) const {
    return std::clamp(value, minimum_, maximum_);
}

int SpinEdit::value() const {
    bool ok = false;
    const int number = text().toInt(&ok, 10);
    return ok ? number : minimum_;
}

void SpinEdit::setValue(int value) {
    setText(QString::number(bounded(value)));
}

void SpinEdit::stepBy(int steps) {
    // Summed in long long so that a value near INT_MAX plus a step cannot overflow. For example,
    // text 70 with range 1..60 and a step of +1 gives 71, clamped to 60.
    const long long next = static_cast<long long>(value()) + steps;
    setValue(static_cast<int>(std::clamp<long long>(next, minimum_, maximum_)));
}

void SpinEdit::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        stepBy(event->key() == Qt::Key_Up ? 1 : -1);
        return;
    }
    const QString typed = event->text();
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Editing and moving keys (no text, modified keys, control characters, Delete) go to the line
    // edit. Enter skips that path and is refused below.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter &&
        (typed.isEmpty() || command || typed.front() < QChar(0x20) || typed.front() == QChar(0x7F))) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    const QString decimal = QLocale().decimalPoint();
    const bool allowed = !enter && std::all_of(typed.begin(), typed.end(), [&](QChar ch) {
        return (ch >= u'0' && ch <= u'9') || ch == u'+' || ch == u'-' || decimal.contains(ch);
    });
    if (allowed) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    // Accepting the event keeps the refused key from going on to the parent widget.
    event->accept();
    QApplication::beep();
    emit keyRefused();
}

void SpinEdit::focusOutEvent(QFocusEvent *event) {
    QLineEdit::focusOutEvent(event);
    // Switching to another application is not leaving the box.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason)
        return;
    // Only an out-of-range number is rewritten. Text that is not a whole number reads as the
    // minimum, which is in range, so it stays as typed.
    if (bounded(value()) != value())
        setValue(value());
}

void SpinEdit::resizeEvent(QResizeEvent *event) {
    QLineEdit::resizeEvent(event);
    // The lower button takes the odd pixel: at height 21, up gets 10 and down gets 11.
    const int half = height() / 2;
    up_->setGeometry(width() - kButtonWidth, 0, kButtonWidth, half);
    down_->setGeometry(width() - kButtonWidth, half, kButtonWidth, height() - half);
}

} // namespace korvex::ui
