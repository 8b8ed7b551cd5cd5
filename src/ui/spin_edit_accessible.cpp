/*
 * Gives SpinEdit an accessible interface with the SpinBox role. Its text interface maps onto the
 * line edit's selection and cursor, and its value interface maps onto value, setValue and the
 * range. ExposeAsSpinBox installs the factory once per process and drops any interface Qt built
 * for the box earlier. It also reports a value change on every text change.
 */
#include "ui/spin_edit_accessible.h"

#include "ui/spin_edit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>

namespace korvex::ui {
namespace {

class SpinEditAccessible final : public QAccessibleWidget,
                                 public QAccessibleTextInterface,
                                 public QAccessibleValueInterface {
  public:
    explicit SpinEditAccessible(SpinEdit *edit) : QAccessibleWidget(edit, QAccessible::SpinBox) {}

    // Qt asks for each interface by type; the static casts give the pointer to the matching base
    // of this multiply inherited object.
    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return edit()->text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !edit()->isReadOnly();
        state.selectableText = true;
        return state;
    }

    // The text, as a line edit gives it.
    void selection(int index, int *start, int *end) const override {
        *start = *end = 0;
        // There is at most one selection. Its end is its start plus the selected length, so
        // selecting "23" in "123" gives 1 and 3.
        if (index == 0 && edit()->hasSelectedText()) {
            *start = edit()->selectionStart();
            *end = *start + static_cast<int>(edit()->selectedText().size());
        }
    }
    int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
    // The accessibility interface works in start and end offsets, the line edit in a start and a
    // length.
    void addSelection(int start, int end) override { edit()->setSelection(start, end - start); }
    void removeSelection(int) override { edit()->deselect(); }
    void setSelection(int, int start, int end) override { edit()->setSelection(start, end - start); }
    int cursorPosition() const override { return edit()->cursorPosition(); }
    void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
    QString text(int start, int end) const override { return edit()->text().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(edit()->text().size()); }
    QRect characterRect(int offset) const override {
        const QFontMetrics metrics(edit()->font());
        const QString text = edit()->text();
        // The character's box is measured from the text area inside the margins that hold the
        // buttons. Its left edge is the width of the text before it. Past the end, a 1-pixel-wide
        // box marks the cursor position.
        const QRect box = edit()->contentsRect().marginsRemoved(edit()->textMargins());
        const int left = metrics.horizontalAdvance(text.left(offset));
        const int width = offset < text.size() ? metrics.horizontalAdvance(text.at(offset)) : 1;
        return {edit()->mapToGlobal(QPoint(box.left() + left, box.top())), QSize(width, box.height())};
    }
    int offsetAtPoint(const QPoint &point) const override {
        return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int) override { edit()->setCursorPosition(start); }
    // No text attributes are reported: the whole text is one run.
    QString attributes(int, int *start, int *end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

    // The number.
    QVariant currentValue() const override { return edit()->value(); }
    // A value set by a screen reader goes through setValue, so it is clamped into the range.
    void setCurrentValue(const QVariant &value) override { edit()->setValue(value.toInt()); }
    QVariant maximumValue() const override { return edit()->maximum(); }
    QVariant minimumValue() const override { return edit()->minimum(); }
    QVariant minimumStepSize() const override { return 1; }

  private:
    SpinEdit *edit() const { return static_cast<SpinEdit *>(widget()); }
};

// Answers only for SpinEdit objects; for any other object, null leaves the choice to other
// factories and Qt's defaults.
QAccessibleInterface *SpinEditFactory(const QString &, QObject *object) {
    if (auto *edit = qobject_cast<SpinEdit *>(object))
        return new SpinEditAccessible(edit);
    return nullptr;
}

} // namespace

void ExposeAsSpinBox(SpinEdit *edit) {
    // The first box made installs the factory; later boxes reuse it.
    static const bool installed = [] {
        QAccessible::installFactory(SpinEditFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // An interface Qt made before the factory was there (the text set while the box was made).
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(edit);
        made && !dynamic_cast<SpinEditAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    // Every text change, typed or stepped, reports the value as value() reads it. The connection's
    // context is the box itself, so it ends with the box.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] {
        QAccessibleValueChangeEvent event(edit, edit->value());
        QAccessible::updateAccessibility(&event);
    });
}

} // namespace korvex::ui
