#pragma once
#include "core/watch_notify.h"
#include "core/watch_round.h"
#include "store/history_store.h"
#include "ui/watch/usual_strip.h"
#include "ui/watch/week_strip.h"

#include <QDate>
#include <QWidget>

class QMenu;
class QTimer;
class QTableWidgetItem;

#include <memory>
#include <optional>
#include <vector>

namespace Ui {
class TForm7;
}
namespace korvex::ui {
class WatchService;
}

/// The watch window: the watched members and their states, the interval and notification settings,
/// the last round's outcome and the selected member's week. The watching itself runs in the service,
/// with or without this window.
class TForm7 final : public QWidget {
    Q_OBJECT
  public:
    explicit TForm7(korvex::ui::WatchService &service, QWidget *parent = nullptr);
    ~TForm7() override;

    /// The text the table shows for a state.
    static QString StateText(korvex::WatchState state);
    /// The title over the week ending with lastDay: "Когда в сети: Мария, 7–13 декабря"; a week not of
    /// today's year names its year ("13–19 декабря 2025").
    static QString WeekTitle(const QString &nick, const QDate &lastDay,
                             const QDate &today = QDate::currentDate());
    /// The grey of the rows whose state is not known now: as faint as still reads (4.5:1) on the table.
    static QColor StaleColour(const QPalette &palette);
    /// How long the typing in a quiet-hours time box pauses before its time is taken.
    static constexpr int kQuietTypingPause = 2000; // ms
    /// The text the table shows for a member's notifications.
    static QString NotifyChoiceText(korvex::NotifyChoice choice);

  protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    /// Sets the fixed columns' widths to what their texts need; returns their sum.
    int FitColumns();
    void Edit1Change(const QString &text);
    void Button1Click();
    void Button2Click();
    void StringGrid1SelectCell();
    void SpinEdit1Change();
    void CheckBox1Click();
    void QuietHoursChange();
    void CheckBox3Click();
    void StringGrid1NotifyChange(QTableWidgetItem *item);
    void ComboBox1Change(int index);
    void Button3Click();
    void Button4Click();
    /// "Неделя".
    void Button5Click();
    /// "Обычно".
    void Button6Click();

    void ShowMembers();
    void ShowSettings();
    /// "Хранить историю:" and its choices beside the other settings.
    void AddKeepChoice();
    void ShowKeepChoice();
    /// "◀" and "▶" to step weeks, and the views "Неделя" and "Обычно" of the same place.
    void AddWeekControls();
    /// The title, the step buttons and the view shown, for the selected member and week.
    void ShowWeekControls();
    /// weekTitle_ whole where it fits, else cut with the whole of it in the tooltip.
    void ShowWeekTitle();
    void ShowUsual(const korvex::PageText &nick, const korvex::UsualHours &cells,
                   std::optional<korvex::UnixTime> firstKept);
    void ShowStatus();
    void ShowNotice();
    void ShowWeek(const korvex::PageText &nick, const std::vector<korvex::WatchPeriod> &periods,
                  QDate lastDay);
    /// "Убрать" and "Убрать вместе с историей" for the row under pos.
    void StringGrid1ContextPopup(const QPoint &pos);
    /// The nick of the selected row (Windows-1251); empty when none is selected.
    korvex::PageText SelectedNick() const;

    std::unique_ptr<Ui::TForm7> ui;
    korvex::ui::WatchService &service_;
    std::vector<korvex::PageText> rowNicks_;
    /// What each row shows, to write only the rows that changed.
    std::vector<korvex::MemberView> shownMembers_;
    std::optional<korvex::UnixTime> shownStale_; // the staleness the shown rows were written for
    QMenu *PopupMenu1 = nullptr;
    korvex::PageText weekNick_;                 // whose week is shown
    QDate weekLastDay_;                         // the last day of the week shown; invalid for this week
    std::optional<korvex::UnixTime> firstKept_; // of weekNick_, when known
    QString weekTitle_;
    QTimer *quietTyping_ = nullptr; // runs while a time box holds a time not yet taken
};
