/*
 * Gives a closed combo box a screen-reader interface of its own, so a choice changed with the
 * arrow keys is heard. AnnounceChoices marks the box, installs a factory once and drops any
 * interface Qt already made, so that BoxAccessible is built for it. BoxAccessible lists Qt's own
 * widget children first, then one ChoiceAccessible per item, each made on first request and kept
 * by id. When the current index changes while the box has focus and its list is closed, the box is
 * flagged as focused on its choice and a Focus event names that choice. Focus leaving or entering
 * the box clears the flag.
 */
#include "ui/choice_accessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QPointer>

#include <map>

namespace korvex::ui {
namespace {

// Property BoxFactory checks; only boxes passed to AnnounceChoices get a BoxAccessible.
constexpr char kAnnounced[] = "korvexAnnouncesChoices";
// Set while the focus is on the chosen item, after a change made with the box closed.
constexpr char kOnChoice[] = "korvexFocusOnChoice";

// Needs all three conditions: focus, the flag set by an index change, and a closed list, because
// an open list reports its own items.
bool FocusOnChoice(const QComboBox *box) {
    return box->hasFocus() && box->property(kOnChoice).toBool() && !box->view()->isVisible();
}

// One item of the box, addressed by index; it has no QObject of its own and is created only by
// BoxAccessible::choice.
class ChoiceAccessible final : public QAccessibleInterface {
  public:
    ChoiceAccessible(QComboBox *box, int index) : box_(box), index_(index) {}

    // Turns false once the box is deleted, since the QPointer then reads null, or once items are
    // removed so that the index reaches count().
    bool isValid() const override { return box_ && index_ < box_->count(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return box_ ? box_->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override {
        return box_ ? QAccessible::queryAccessibleInterface(box_) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && isValid() ? box_->itemText(index_) : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}
    // Every choice reports the whole box's rectangle on screen, because in a closed box the chosen
    // item is drawn there.
    QRect rect() const override {
        return box_ ? QRect(box_->mapToGlobal(QPoint(0, 0)), box_->size()) : QRect();
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!isValid())
            return state;
        // Only the current item is selected and visible; it counts as focused only while the focus
        // is on the choice.
        const bool current = box_->currentIndex() == index_;
        state.selectable = true;
        state.selected = current;
        state.focusable = true;
        state.focused = current && FocusOnChoice(box_);
        state.invisible = !current;
        return state;
    }

  private:
    // The interface stays registered after the box may be gone, so the pointer must be able to go
    // null.
    QPointer<QComboBox> box_;
    int index_;
};

// The box: its choices after the widgets Qt gives it (the pop-up list).
class BoxAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit BoxAccessible(QComboBox *box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // Exposes the text interface, so the current text serves as the box's text.
    void *interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The choice as the box's text, where a reader looks for a closed box's value.
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Slices currentText, so "Apple" with start 1 and end 3 gives "pp".
    QString text(int start, int end) const override { return box()->currentText().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(box()->currentText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *start, int *end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }
    // Choice interfaces are held by Qt's registry under their ids; this unregisters every one this
    // box made.
    ~BoxAccessible() override {
        for (const auto &[index, id] : ids_)
            QAccessible::deleteAccessibleInterface(id);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return box()->currentText();
        return QAccessibleWidget::text(t);
    }
    // Clearing focused while a choice holds the focus keeps the box and the choice from both being
    // reported as focused.
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = box()->view()->isVisible();
        state.collapsed = !state.expanded;
        if (FocusOnChoice(box()))
            state.focused = false;
        return state;
    }
    // With one widget child (the pop-up list) and three items, the count is 4, and item 2 is child
    // 3.
    int childCount() const override { return QAccessibleWidget::childCount() + box()->count(); }
    QAccessibleInterface *child(int index) const override {
        const int widgets = QAccessibleWidget::childCount();
        if (index < widgets)
            return QAccessibleWidget::child(index);
        return index - widgets < box()->count() ? choice(index - widgets) : nullptr;
    }
    // Only choices already made are in ids_; any other interface falls back to Qt's lookup.
    int indexOfChild(const QAccessibleInterface *child) const override {
        for (const auto &[index, id] : ids_)
            if (QAccessible::accessibleInterface(id) == child)
                return QAccessibleWidget::childCount() + index;
        return QAccessibleWidget::indexOfChild(child);
    }
    QAccessibleInterface *focusChild() const override {
        if (FocusOnChoice(box()) && box()->currentIndex() >= 0)
            return choice(box()->currentIndex());
        return QAccessibleWidget::focusChild();
    }

  private:
    QComboBox *box() const { return static_cast<QComboBox *>(widget()); }
    // Creates and registers each index's interface once, then reuses its id, so repeated queries
    // give the same object; ids_ is mutable because const overrides call this.
    QAccessibleInterface *choice(int index) const {
        auto found = ids_.find(index);
        if (found == ids_.end())
            found = ids_.emplace(index,
                                 QAccessible::registerAccessibleInterface(new ChoiceAccessible(box(), index)))
                        .first;
        return QAccessible::accessibleInterface(found->second);
    }

    mutable std::map<int, QAccessible::Id> ids_;
};

// Returning nullptr leaves unmarked boxes to Qt's usual interfaces.
QAccessibleInterface *BoxFactory(const QString &, QObject *object) {
    auto *box = qobject_cast<QComboBox *>(object);
    if (box && box->property(kAnnounced).toBool())
        return new BoxAccessible(box);
    return nullptr;
}

} // namespace

void AnnounceChoices(QComboBox *box) {
    // The function-local static runs the lambda once per process, so the factory is installed only
    // once.
    static const bool installed = [] {
        QAccessible::installFactory(BoxFactory);
        return true;
    }();
    Q_UNUSED(installed);
    box->setProperty(kAnnounced, true);
    // An interface Qt made before this one was asked for would stay in use.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(box);
        made && !dynamic_cast<BoxAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box](int index) {
        if (index < 0 || !box->hasFocus() || box->view()->isVisible())
            return; // the open list tells its own items
        box->setProperty(kOnChoice, true);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
        QAccessibleEvent event(box, QAccessible::Focus);
        // Child index is widget children plus index: with childCount 4 and 3 items, index 2 gives
        // 4 - 3 + 2 = 3.
        event.setChild(face->childCount() - box->count() + index);
        QAccessible::updateAccessibility(&event);
    });
    // Coming back to the box is coming to the box, not to the choice.
    class Reset final : public QObject {
      public:
        using QObject::QObject;
        // Returns false, so the focus events still reach the box.
        bool eventFilter(QObject *watched, QEvent *event) override {
            if (event->type() == QEvent::FocusOut || event->type() == QEvent::FocusIn)
                watched->setProperty(kOnChoice, false);
            return false;
        }
    };
    // Parented to the box, the filter is deleted along with it.
    box->installEventFilter(new Reset(box));
}

} // namespace korvex::ui
