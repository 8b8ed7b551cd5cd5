/*
 * Adds keyboard and screen-reader access to a strip of kRows by kHours hour cells that another
 * widget draws. HourCursor, a child of the strip, filters the strip's key, mouse, resize and focus
 * events. It keeps the current cell and frames it with a CellFrame placed through the hooks' rect.
 * A factory turns any widget with an HourCursor child into a StripAccessible table. The table's
 * first kCells children are cell interfaces, made on demand. Two functions build the Russian
 * description of one cell.
 */
#include "ui/watch/strip_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDate>
#include <QDateTime>
#include <QEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace korvex::ui {
namespace {

// A cell's index is row * kHours + hour; every child index and event in this file uses that order.
constexpr int kCells = HourCursor::kRows * HourCursor::kHours;

// The cursor is found as a direct child, so the strip itself needs no reference to it. A null
// strip gives null.
HourCursor *CursorOf(const QWidget *strip) {
    return strip ? strip->findChild<HourCursor *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// The frame round the current cell; the strip's own painting stays as it is.
class CellFrame final : public QWidget {
  public:
    explicit CellFrame(QWidget *strip) : QWidget(strip) {
        setObjectName(QStringLiteral("CellFrame"));
        setAttribute(Qt::WA_TransparentForMouseEvents); // the strip's tooltips stay under the mouse
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        // The 2 px pen is centred on the path, so the inset keeps it inside the widget.
        painter.drawRect(rect().adjusted(1, 1, -1, -1));
    }
};

// One hour of the strip for a screen reader: named by its words, focused while the keyboard is on it.
class CellAccessible final : public QAccessibleInterface {
  public:
    CellAccessible(QWidget *strip, int index) : strip_(strip), index_(index) {}

    // A cell is valid only while its strip exists and still holds a cursor. QPointer turns a
    // destroyed strip into null, and every member checks for it.
    bool isValid() const override { return CursorOf(strip_) != nullptr; }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return strip_ ? strip_->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override {
        return strip_ ? QAccessible::queryAccessibleInterface(strip_) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        const HourCursor *cursor = CursorOf(strip_);
        if (t != QAccessible::Name || !cursor)
            return {};
        return cursor->Words(row(), hour());
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override {
        const HourCursor *cursor = CursorOf(strip_);
        if (!cursor)
            return {};
        const QRect cell = cursor->Rect(row(), hour());
        return {strip_->mapToGlobal(cell.topLeft()), cell.size()};
    }
    QAccessible::Role role() const override { return QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State state;
        const HourCursor *cursor = CursorOf(strip_);
        if (!cursor)
            return state;
        state.focusable = true;
        state.invisible = !strip_->isVisible();
        // Only the cell under the cursor reports focused, and only while the strip has the
        // keyboard focus.
        state.focused = strip_->hasFocus() && cursor->row() == row() && cursor->hour() == hour();
        return state;
    }

  private:
    int row() const { return index_ / HourCursor::kHours; }
    int hour() const { return index_ % HourCursor::kHours; }

    QPointer<QWidget> strip_;
    int index_;
};

// The strip as a table of its 168 hours, before the widgets it holds (the legend, the line of words).
class StripAccessible final : public QAccessibleWidget {
  public:
    explicit StripAccessible(QWidget *strip) : QAccessibleWidget(strip, QAccessible::Table) {}
    // cell() registered the cell interfaces with Qt; the table deletes them, skipping ids never
    // made.
    ~StripAccessible() override {
        for (const QAccessible::Id id : ids_)
            if (id)
                QAccessible::deleteAccessibleInterface(id);
    }

    // The cells come first, then the widget's own children, shifted by kCells.
    int childCount() const override { return kCells + QAccessibleWidget::childCount(); }
    QAccessibleInterface *child(int index) const override {
        if (index < 0)
            return nullptr;
        return index < kCells ? cell(index) : QAccessibleWidget::child(index - kCells);
    }
    // Only cells already made can be the child asked about, so only existing ids are compared.
    int indexOfChild(const QAccessibleInterface *child) const override {
        for (int i = 0; i < kCells; ++i)
            if (ids_[static_cast<std::size_t>(i)] &&
                QAccessible::accessibleInterface(ids_[static_cast<std::size_t>(i)]) == child)
                return i;
        const int index = QAccessibleWidget::indexOfChild(child);
        return index < 0 ? -1 : index + kCells;
    }
    // x and y are screen coordinates. A point inside a cell returns that cell; otherwise the
    // widget's own children are searched.
    QAccessibleInterface *childAt(int x, int y) const override {
        if (const HourCursor *cursor = CursorOf(widget())) {
            const QPoint pos = widget()->mapFromGlobal(QPoint(x, y));
            for (int i = 0; i < kCells; ++i)
                if (cursor->Rect(i / HourCursor::kHours, i % HourCursor::kHours).contains(pos))
                    return cell(i);
        }
        return QAccessibleWidget::childAt(x, y);
    }
    QAccessibleInterface *focusChild() const override {
        const HourCursor *cursor = CursorOf(widget());
        // Before a cell is first chosen, row() is negative and the base class decides the focus.
        if (cursor && widget()->hasFocus() && cursor->row() >= 0)
            return cell(cursor->row() * HourCursor::kHours + cursor->hour());
        return QAccessibleWidget::focusChild();
    }

  private:
    // Makes and registers a cell's interface on its first request and reuses the id after that, so
    // each index has one interface. ids_ is mutable because the lookups are const.
    QAccessibleInterface *cell(int index) const {
        QAccessible::Id &id = ids_[static_cast<std::size_t>(index)];
        if (!id)
            id = QAccessible::registerAccessibleInterface(new CellAccessible(widget(), index));
        return QAccessible::accessibleInterface(id);
    }

    mutable std::array<QAccessible::Id, kCells> ids_{};
};

QAccessibleInterface *StripFactory(const QString &, QObject *object) {
    auto *widget = qobject_cast<QWidget *>(object);
    if (widget && CursorOf(widget))
        return new StripAccessible(widget);
    return nullptr;
}

} // namespace

HourCursor::HourCursor(QWidget *strip, Hooks hooks)
    : QObject(strip), strip_(strip), frame_(new CellFrame(strip)), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("HourCursor"));
    static const bool installed = [] {
        QAccessible::installFactory(StripFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // An interface Qt made before this cursor was there (the name set while the strip was made).
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(strip);
        made && !dynamic_cast<StripAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    // The strip must take the focus to get key events, and the filter sees them before the strip
    // does.
    strip->setFocusPolicy(Qt::StrongFocus);
    strip->installEventFilter(this);
}

void HourCursor::MoveTo(int row, int hour) {
    // Clamping keeps the arrows from leaving the grid: Left at hour 0 stays at hour 0.
    row_ = std::clamp(row, 0, kRows - 1);
    hour_ = std::clamp(hour, 0, kHours - 1);
    placeFrame();
    // A screen reader hears the move only while the strip has the focus.
    if (strip_->hasFocus()) {
        QAccessibleEvent event(strip_, QAccessible::Focus);
        event.setChild(row_ * kHours + hour_);
        QAccessible::updateAccessibility(&event);
    }
}

void HourCursor::placeFrame() {
    const bool shown = row_ >= 0 && strip_->hasFocus();
    if (shown) {
        // The frame is one pixel wider than the cell on each side, so the 2 px outline falls
        // around the cell.
        frame_->setGeometry(hooks_.rect(row_, hour_).adjusted(-1, -1, 1, 1));
        frame_->raise();
    }
    frame_->setVisible(shown);
}

bool HourCursor::eventFilter(QObject *watched, QEvent *event) {
    if (watched != strip_)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        // A key with any modifier other than the keypad flag is left to the strip.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return false;
        int row = row_, hour = hour_;
        // Before any cell is chosen, the first arrow key only lands on the hooks' start cell. Home
        // and End still set the hour.
        const bool first = row_ < 0;
        if (first)
            std::tie(row, hour) = hooks_.start();
        switch (key->key()) {
        case Qt::Key_Left:
            hour -= first ? 0 : 1;
            break;
        case Qt::Key_Right:
            hour += first ? 0 : 1;
            break;
        case Qt::Key_Up:
            row -= first ? 0 : 1;
            break;
        case Qt::Key_Down:
            row += first ? 0 : 1;
            break;
        case Qt::Key_Home:
            hour = 0;
            break;
        case Qt::Key_End:
            hour = kHours - 1;
            break;
        default:
            return false;
        }
        MoveTo(row, hour);
        // A handled key is consumed so the strip does not act on it too.
        return true;
    }
    case QEvent::MouseButtonPress: {
        const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
        // A click chooses the cell under it but is not consumed, so the strip still gets the
        // press.
        for (int i = 0; i < kRows * kHours; ++i)
            if (hooks_.rect(i / kHours, i % kHours).contains(pos)) {
                MoveTo(i / kHours, i % kHours);
                break;
            }
        return false;
    }
    case QEvent::Resize:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        placeFrame();
        return false;
    default:
        return false;
    }
}

QString MinutesInWords(long long minutes) {
    // Russian plural by the last digits. Numbers ending in 11 to 14 take минут. Otherwise a last
    // digit of 1 takes минута, and 2 to 4 take минуты. So 21 gives минута, 12 gives минут and 23
    // gives минуты.
    const long long tens = minutes % 100, ones = minutes % 10;
    const char *word = (tens >= 11 && tens <= 14) ? "минут"
                       : ones == 1                ? "минута"
                       : (ones >= 2 && ones <= 4) ? "минуты"
                                                  : "минут";
    return QString::number(minutes) + u' ' + QString::fromUtf8(word);
}

namespace {

// "40 минут", or "меньше минуты" for a few seconds.
QString Duration(UnixTime seconds) {
    // Rounded to the nearest minute: 89 seconds gives 1, and 29 seconds gives 0, which reads as
    // меньше минуты.
    const long long minutes = (seconds + 30) / 60;
    return minutes == 0 ? QStringLiteral("меньше минуты") : MinutesInWords(minutes);
}

QString HoursInWords(int hour) {
    // An hour as a range: 23 gives 23–24.
    return QStringLiteral("%1–%2").arg(hour).arg(hour + 1);
}

} // namespace

QString WeekCellWords(const std::vector<WatchPeriod> &periods, const QDate &lastDay, int day, int hour,
                      UnixTime now) {
    if (!lastDay.isValid())
        return HoursInWords(hour) + QStringLiteral(": нет данных");
    const QLocale russian(QLocale::Russian);
    // day counts rows from the oldest. The last row, kRows - 1, is lastDay itself, and day 0 is
    // kRows - 1 days earlier.
    const QDate date = lastDay.addDays(day - (HourCursor::kRows - 1));
    const QString head = russian.dayName(date.dayOfWeek(), QLocale::LongFormat) + u' ' +
                         russian.toString(date, QStringLiteral("d MMMM")) + QStringLiteral(", ") +
                         HoursInWords(hour) + QStringLiteral(": ");
    // Hours are local times of that date. The last hour ends at the next day's start, since QTime
    // cannot hold 24:00.
    const UnixTime from = QDateTime(date, QTime(hour, 0)).toSecsSinceEpoch();
    const UnixTime end = hour + 1 < HourCursor::kHours
                             ? QDateTime(date, QTime(hour + 1, 0)).toSecsSinceEpoch()
                             : date.addDays(1).startOfDay().toSecsSinceEpoch();
    // The current hour counts only up to now; an hour that has not begun has to <= from.
    const UnixTime to = std::min(end, now);
    if (to <= from)
        return head + QStringLiteral("ещё не наступило");
    UnixTime online = 0, unobserved = 0;
    for (const WatchPeriod &period : periods) {
        // Each period adds its overlap with [from, to), or zero when they do not meet. Every
        // period that is not Online counts as unobserved.
        const UnixTime overlap = std::max<UnixTime>(0, std::min(period.to, to) - std::max(period.from, from));
        (period.kind == WatchPeriod::Kind::Online ? online : unobserved) += overlap;
    }
    QStringList parts;
    // Online time is named when there is any. "не в сети" appears only when some of the hour was
    // observed. An hour that is half unobserved, with no online time, reads "не в сети, не
    // наблюдалось 30 минут".
    if (online > 0)
        parts << QStringLiteral("в сети ") + Duration(online);
    else if (unobserved < to - from)
        parts << QStringLiteral("не в сети");
    if (unobserved >= to - from)
        parts << QStringLiteral("не наблюдалось");
    else if (unobserved > 0)
        parts << QStringLiteral("не наблюдалось ") + Duration(unobserved);
    return head + parts.join(QStringLiteral(", "));
}

QString UsualCellWords(const std::optional<UsualHours> &cells, int row, int hour) {
    // Row 0 is Monday, since dayName takes ISO day numbers 1 to 7.
    const QString head = QLocale(QLocale::Russian).dayName(row + 1, QLocale::LongFormat) +
                         QStringLiteral(", ") + HoursInWords(hour);
    if (!cells)
        return head + QStringLiteral(": нет данных");
    // cells uses the strip's order, row * kHours + hour.
    const UsualCell &cell = (*cells)[static_cast<std::size_t>(row * HourCursor::kHours + hour)];
    if (cell.observedSeconds == 0)
        return head + QStringLiteral(": не наблюдалось");
    // The share is rounded to a whole percent. The observed time is truncated to whole minutes, so
    // 5430 seconds gives 90 minutes, shown as 1 ч 30 мин.
    const UnixTime minutes = cell.observedSeconds / 60;
    return head + QStringLiteral(": в сети %1% из %2 ч %3 мин наблюдения")
                      .arg(std::lround(cell.onlineShare() * 100))
                      .arg(minutes / 60)
                      .arg(minutes % 60);
}

} // namespace korvex::ui
