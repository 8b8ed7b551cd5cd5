#pragma once
#include <QObject>
#include <QRect>
#include <QString>

#include "core/usual_hours.h"
#include "core/watch_periods.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QDate;
class QWidget;

namespace korvex::ui {

/// The keyboard's place in a strip of 7 rows by 24 hours: arrows move it (Left/Right an hour,
/// Up/Down a row, Home/End the row's first and last hour), a frame shows it while the strip has the
/// focus, and a screen reader hears each cell it comes to, in words. A child of its strip.
class HourCursor final : public QObject {
    Q_OBJECT
  public:
    static constexpr int kRows = 7;
    static constexpr int kHours = 24;

    struct Hooks {
        /// The cell in words: "вторник 15 декабря, 19–20: в сети 40 минут".
        std::function<QString(int row, int hour)> words;
        /// Where the cell is drawn, in the strip's coordinates.
        std::function<QRect(int row, int hour)> rect;
        /// The cell the first arrow key goes to.
        std::function<std::pair<int, int>()> start;
    };

    /// Makes strip focusable by Tab and by a click, and lends it the accessible table of its cells.
    HourCursor(QWidget *strip, Hooks hooks);

    /// The current cell's row and hour, -1 before the first arrow key.
    int row() const { return row_; }
    int hour() const { return hour_; }

    QString Words(int row, int hour) const { return hooks_.words(row, hour); }
    QRect Rect(int row, int hour) const { return hooks_.rect(row, hour); }

    /// Goes to the cell and tells a screen reader of it.
    void MoveTo(int row, int hour);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void placeFrame();

    QWidget *strip_;
    QWidget *frame_;
    Hooks hooks_;
    int row_ = -1;
    int hour_ = -1;
};

/// "1 минута", "3 минуты", "5 минут".
QString MinutesInWords(long long minutes);

/// The hour of day (0 to 6, the last day 6) and hour of the week ending with lastDay, in words:
/// "вторник 15 декабря, 19–20: в сети 40 минут"; time after now has not come yet.
QString WeekCellWords(const std::vector<WatchPeriod> &periods, const QDate &lastDay, int day, int hour,
                      UnixTime now);

/// The usual hour of weekday row (0 Monday to 6 Sunday) and hour, in words:
/// "вторник, 19–20: в сети 75% из 6 ч 30 мин наблюдения".
QString UsualCellWords(const std::optional<UsualHours> &cells, int row, int hour);

} // namespace korvex::ui
