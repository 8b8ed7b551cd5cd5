#pragma once
#include <QBrush>
#include <QDate>
#include <QDateTime>
#include <QWidget>

class QPainter;

#include "core/watch_periods.h"

#include <utility>
#include <vector>

namespace korvex::ui {

/// from moved toward background as far as a contrast of minRatio to it allows: the faintest form of a
/// colour that still reads. from itself when even it falls short.
QColor FaintColour(const QColor &from, const QColor &background, double minRatio);

/// Plain text as tooltip markup, each line kept whole however narrow the tooltip would make it.
QString UnbrokenToolTip(const QString &text);

/// A row of samples and their words, as both strips show under their grids.
QWidget *HourLegend(QWidget *parent, const std::vector<std::pair<QString, QBrush>> &samples);

/// The 7 × 24 grid of hours both strips draw, in whole cells, right of a label column, under a header
/// row and above a footer of the given sizes.
QRect HourGridRect(QSize size, int labelWidth, int headerHeight, int footerHeight);
/// The cell of row (0 to 6) and hour in a grid of HourGridRect.
QRect HourCellRect(const QRect &grid, int row, int hour);
/// The row and hour of the cell under pos, or {-1, -1} outside the grid.
std::pair<int, int> HourCellAt(const QRect &grid, const QPoint &pos);
/// The grid's lines: every hour, darker every six, and between the rows.
void DrawHourGridLines(QPainter &painter, const QRect &grid);

/// The last seven days of one member, a row a day (oldest on top) by 24 hours in local time: on-line
/// periods filled, not-observed time hatched grey, the rest (watched, not on-line) left white.

class WeekStrip final : public QWidget {
    Q_OBJECT
  public:
    /// A filled part of one row: day 0 is six days before the last day, 6 the last day; from and to
    /// are parts of the day, 0 at midnight to 1 at the next midnight.
    struct Span {
        int day;
        double from, to;
        WatchPeriod::Kind kind = WatchPeriod::Kind::Online;
        bool operator==(const Span &) const = default;
    };

    explicit WeekStrip(QWidget *parent = nullptr);

    /// The periods to draw, in the week that ends with lastDay (a local date). Without a week (an
    /// invalid date) nothing is drawn in the grid.
    void SetPeriods(std::vector<WatchPeriod> periods, const QDate &lastDay);

    /// The periods cut into the rows of the week ending with lastDay, at local midnights.
    static std::vector<Span> Spans(const std::vector<WatchPeriod> &periods, const QDate &lastDay);

    /// The on-line periods of the week in words, day by day, for a screen reader: "В сети: Пн 14.12
    /// с 10:00 до 12:00; …". Empty without a week.
    static QString Description(const std::vector<WatchPeriod> &periods, const QDate &lastDay);

    /// Where the cell of day (0 to 6) and hour (0 to 23) is drawn.
    QRect CellRect(int day, int hour) const;

    /// The colour of the on-line parts.
    static QColor FillColour();
    /// The colour not-observed parts are hatched with, on the grid's white.
    static QColor UnobservedColour();
    /// Hours of the last day not come yet: the window's colour where it stands out from the grid's
    /// white (3:1), else a grey that does.
    static QColor TimeToComeColour(const QPalette &palette);

    /// The periods within the hour of day (0 to 6) and hour (0 to 23) of the week ending with lastDay,
    /// a line each, whole and in local time: "в сети 19:32–22:45", "не в сети 22:45–23:10",
    /// "не наблюдалось 01:00–07:10". Time after now has not come yet and is left out.
    static QString CellText(const std::vector<WatchPeriod> &periods, const QDate &lastDay, int day, int hour,
                            UnixTime now);

    /// The hour under pos as (day, hour), or (-1, -1) outside the grid.

  protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    QRect gridRect() const;
    /// The three samples and their words under the grid.
    void AddLegend();
    /// The keyboard's cell and the cells for a screen reader.
    void AddCursor();

    std::vector<WatchPeriod> periods_;
    QDate lastDay_;
    QWidget *legend_ = nullptr;
};

} // namespace korvex::ui
