#pragma once
#include <QWidget>

#include "core/usual_hours.h"

#include <optional>

class QLabel;

namespace korvex::ui {

/// When a member is usually on-line: a row a weekday (пн on top) by 24 local hours, each cell shaded by
/// the share of its observed time that was on-line (hatched where under 10 minutes were observed), and
/// the same in one line of words under it.
class UsualStrip final : public QWidget {
    Q_OBJECT
  public:
    explicit UsualStrip(QWidget *parent = nullptr);

    /// The cells to draw; without them (no member) the grid is empty.
    void SetCells(std::optional<UsualHours> cells);

    /// The line of words under the grid, empty without cells.
    QString Text() const;

    /// Where the cell of weekday (1 to 7) and hour (0 to 23) is drawn.
    QRect CellRect(int weekday, int hour) const;

    /// The shade of a share: white at 0 to the week strip's on-line colour at 1.
    static QColor ShareColour(double share);

    /// Under this much observed time a cell is hatched: too little to say.
    static constexpr UnixTime kFewSeconds = 600;

  protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    QRect gridRect() const;
    /// The keyboard's cell and the cells for a screen reader.
    void AddCursor();

    std::optional<UsualHours> cells_;
    QLabel *line_ = nullptr;
    QWidget *legend_ = nullptr;
};

} // namespace korvex::ui
