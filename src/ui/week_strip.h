#pragma once
#include <QDate>
#include <QDateTime>
#include <QWidget>

#include <vector>

namespace korvex::ui {

/// One stretch of time a member was on-line.
struct OnlinePeriod {
    QDateTime from, to;
};

/// The last seven days of one member, a row a day (oldest on top) by 24 hours in local time, with the
/// on-line periods filled.
class WeekStrip final : public QWidget {
    Q_OBJECT
  public:
    /// A filled part of one row: day 0 is six days before the last day, 6 the last day; from and to
    /// are parts of the day, 0 at midnight to 1 at the next midnight.
    struct Span {
        int day;
        double from, to;
        bool operator==(const Span &) const = default;
    };

    explicit WeekStrip(QWidget *parent = nullptr);

    /// The periods to draw, in the week that ends with lastDay (a local date).
    void SetPeriods(std::vector<OnlinePeriod> periods, const QDate &lastDay);

    /// The periods cut into the rows of the week ending with lastDay.
    static std::vector<Span> Spans(const std::vector<OnlinePeriod> &periods, const QDate &lastDay);

    /// Where the cell of day (0 to 6) and hour (0 to 23) is drawn.
    QRect CellRect(int day, int hour) const;

    /// The colour of the filled parts.
    static QColor FillColour();

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    QRect gridRect() const;

    std::vector<OnlinePeriod> periods_;
    QDate lastDay_;
};

} // namespace korvex::ui
