#include "ui/Unit7.h"
#include "ui_Unit7.h"

#include "core/watch_policy.h"
#include "ui/cp1251_text.h"
#include "ui/error_box.h"
#include "ui/pixel_fonts.h"
#include "ui/untrusted_text.h"
#include "ui/watch/watch_service.h"

#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <optional>

using korvex::ui::FromCp1251;
using korvex::ui::Guarded;

namespace {

QString LocalTime(const std::optional<korvex::UnixTime> &time) {
    if (!time)
        return {};
    return QDateTime::fromSecsSinceEpoch(*time).toLocalTime().toString(QStringLiteral("dd.MM HH:mm"));
}

QTableWidgetItem *Cell(const QString &text) {
    auto *item = new QTableWidgetItem(text);
    korvex::ui::SetPlainToolTip(item, text); // long activities are cut in their column
    return item;
}

} // namespace

TForm7::TForm7(korvex::ui::WatchService &service, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm7>()), service_(service) {
    ui->setupUi(this);
    korvex::ui::UsePixelFonts(this);
    ui->SpinEdit1->setRange(korvex::kMinIntervalSteps, korvex::kMaxIntervalSteps);
    // The activity takes what the other columns leave, so the times and states are never cut.
    QHeaderView *header = ui->StringGrid1->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    const int widths[] = {90, 156, 0, 132, 156};
    for (const int column : {0, 1, 3, 4})
        ui->StringGrid1->setColumnWidth(column, widths[column]);
    ui->StringGrid1->verticalHeader()->setDefaultSectionSize(18);

    connect(ui->Edit1, &QLineEdit::textChanged, this, &TForm7::Edit1Change);
    connect(ui->Edit1, &QLineEdit::returnPressed, this, &TForm7::Button1Click);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm7::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm7::Button2Click);
    connect(ui->StringGrid1, &QTableWidget::itemSelectionChanged, this, &TForm7::StringGrid1SelectCell);
    connect(ui->SpinEdit1, &QLineEdit::textChanged, this, &TForm7::SpinEdit1Change);
    connect(ui->CheckBox1, &QCheckBox::toggled, this, &TForm7::CheckBox1Click);

    // "Убрать" keeps the member's history for a later add; the second choice forgets it as well.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction *remove = PopupMenu1->addAction(QStringLiteral("Убрать"));
    remove->setObjectName(QStringLiteral("N1"));
    connect(remove, &QAction::triggered, this, &TForm7::Button2Click);
    QAction *removeAll = PopupMenu1->addAction(QStringLiteral("Убрать вместе с историей"));
    removeAll->setObjectName(QStringLiteral("N2"));
    connect(removeAll, &QAction::triggered, this, [this] {
        Guarded([this] {
            const korvex::PageText nick = SelectedNick();
            if (!nick.empty())
                service_.Remove(nick, true);
        });
    });
    ui->StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->StringGrid1, &QWidget::customContextMenuRequested, this, &TForm7::StringGrid1ContextPopup);

    using korvex::ui::WatchService;
    connect(&service_, &WatchService::MembersChanged, this, &TForm7::ShowMembers);
    connect(&service_, &WatchService::SettingsChanged, this, &TForm7::ShowSettings);
    connect(&service_, &WatchService::StatusChanged, this, &TForm7::ShowStatus);
    connect(&service_, &WatchService::NoticeChanged, this, &TForm7::ShowNotice);
    connect(&service_, &WatchService::WeekReady, this, &TForm7::ShowWeek);
    connect(&service_, &WatchService::UsualReady, this, &TForm7::ShowUsual);

    AddKeepChoice();
    AddWeekControls();
    ShowSettings();
    ShowMembers();
    ShowStatus();
    ShowNotice();

    setFixedSize(721, 449);
    move(200, 150);
}

TForm7::~TForm7() = default;

QString TForm7::StateText(korvex::WatchState state) {
    switch (state) {
    case korvex::WatchState::Online:
        return QStringLiteral("в сети");
    case korvex::WatchState::Offline:
        return QStringLiteral("не в сети");
    case korvex::WatchState::Blocked:
        return QStringLiteral("аккаунт заблокирован");
    case korvex::WatchState::Unknown:
        break;
    }
    return QStringLiteral("пользователя не существует");
}

void TForm7::Edit1Change(const QString &text) {
    ui->Button1->setEnabled(!text.isEmpty());
}

void TForm7::Button1Click() {
    Guarded([this] {
        const korvex::PageText nick = korvex::ui::ToCp1251(ui->Edit1->text());
        if (nick.empty())
            return;
        service_.Add(nick);
        ui->Edit1->clear();
    });
}

void TForm7::Button2Click() {
    Guarded([this] {
        const korvex::PageText nick = SelectedNick();
        if (!nick.empty())
            service_.Remove(nick);
    });
}

korvex::PageText TForm7::SelectedNick() const {
    const QList<QTableWidgetItem *> selected = ui->StringGrid1->selectedItems();
    if (selected.isEmpty())
        return {};
    const int row = selected.front()->row();
    return row >= 0 && row < static_cast<int>(rowNicks_.size()) ? rowNicks_[row] : korvex::PageText();
}

void TForm7::StringGrid1SelectCell() {
    const korvex::PageText nick = SelectedNick();
    ui->Button2->setEnabled(!nick.empty());
    if (nick != weekNick_) {
        weekNick_ = nick;
        weekLastDay_ = QDate();
        firstKept_.reset();
    }
    if (nick.empty()) {
        ui->Label4->clear();
        ui->PaintBox1->SetPeriods({}, QDate());
        PaintBox2->SetCells(std::nullopt);
        ui->PaintBox1->setAccessibleDescription(QString());
        ShowWeekControls();
        return;
    }
    ShowWeekControls();
    service_.RequestWeek(nick, weekLastDay_);
    service_.RequestUsual(nick);
}

void TForm7::SpinEdit1Change() {
    service_.SetIntervalSteps(ui->SpinEdit1->value());
}

void TForm7::CheckBox1Click() {
    service_.SetNotify(ui->CheckBox1->isChecked());
}

void TForm7::ShowMembers() {
    const korvex::PageText selected = SelectedNick();
    std::optional<int> selectRow;
    {
        const QSignalBlocker blocker(ui->StringGrid1);
        const std::vector<korvex::MemberView> &members = service_.Members();
        rowNicks_.clear();
        ui->StringGrid1->clearContents();
        ui->StringGrid1->setRowCount(static_cast<int>(members.size()));
        for (int row = 0; row < static_cast<int>(members.size()); ++row) {
            const korvex::MemberView &view = members[row];
            rowNicks_.push_back(view.member.nick);
            if (view.member.nick == selected)
                selectRow = row;
            ui->StringGrid1->setItem(row, 0, Cell(FromCp1251(view.member.nick)));
            ui->StringGrid1->setItem(row, 1, Cell(view.state ? StateText(view.state->state) : QString()));
            ui->StringGrid1->setItem(row, 2, Cell(view.state ? FromCp1251(view.state->activity) : QString()));
            ui->StringGrid1->setItem(row, 3, Cell(LocalTime(view.since)));
            ui->StringGrid1->setItem(row, 4, Cell(LocalTime(view.lastOnline)));
        }
        if (selectRow)
            ui->StringGrid1->selectRow(*selectRow);
    }
    // Also when the same member stays selected: the round may have added to its week.
    StringGrid1SelectCell();
}

void TForm7::ShowSettings() {
    const korvex::WatchSettings &settings = service_.Settings();
    if (!ui->SpinEdit1->hasFocus() && ui->SpinEdit1->value() != settings.intervalMinutes) {
        const QSignalBlocker blocker(ui->SpinEdit1);
        ui->SpinEdit1->setValue(settings.intervalMinutes);
    }
    if (ui->CheckBox1->isChecked() != settings.notify) {
        const QSignalBlocker blocker(ui->CheckBox1);
        ui->CheckBox1->setChecked(settings.notify);
    }
    ShowKeepChoice();
}

void TForm7::AddKeepChoice() {
    Label7 = new QLabel(QStringLiteral("Хранить историю:"), this);
    Label7->setObjectName(QStringLiteral("Label7"));
    Label7->setFont(ui->Label2->font());
    Label7->setGeometry(372, 228, 112, 16);
    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setGeometry(488, 225, 96, 22);
    const char *names[] = {"1 месяц", "3 месяца", "1 год", "всегда"};
    static_assert(std::size(names) == std::size(korvex::kKeepDaysChoices));
    for (std::size_t i = 0; i < std::size(names); ++i)
        ComboBox1->addItem(QString::fromUtf8(names[i]), korvex::kKeepDaysChoices[i]);
    Label7->setBuddy(ComboBox1);
    setTabOrder(ui->CheckBox1, ComboBox1);
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, &TForm7::ComboBox1Change);
}

void TForm7::ComboBox1Change(int index) {
    service_.SetKeepDays(ComboBox1->itemData(index).toInt());
}

void TForm7::ShowKeepChoice() {
    const int index = ComboBox1->findData(service_.Settings().keepDays);
    if (index >= 0 && index != ComboBox1->currentIndex()) {
        const QSignalBlocker blocker(ComboBox1);
        ComboBox1->setCurrentIndex(index);
    }
}

void TForm7::ShowStatus() {
    korvex::ui::SetPlainText(ui->Label5, service_.StatusText());
}

void TForm7::ShowNotice() {
    korvex::ui::SetPlainText(ui->Label6, service_.StoreNotice());
    ui->Label6->setVisible(!service_.StoreNotice().isEmpty());
}

void TForm7::StringGrid1ContextPopup(const QPoint &pos) {
    QTableWidgetItem *item = ui->StringGrid1->itemAt(pos);
    if (!item)
        return;
    ui->StringGrid1->selectRow(item->row());
    PopupMenu1->popup(ui->StringGrid1->viewport()->mapToGlobal(pos));
}

void TForm7::ShowWeek(const korvex::PageText &nick, const std::vector<korvex::WatchPeriod> &periods,
                      QDate lastDay) {
    if (nick == SelectedNick() && lastDay == (weekLastDay_.isValid() ? weekLastDay_ : QDate::currentDate()))
        ui->PaintBox1->SetPeriods(periods, lastDay);
}

QString TForm7::WeekTitle(const QString &nick, const QDate &lastDay) {
    static const char *const months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                         "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const QDate first = lastDay.addDays(-6);
    const QString firstMonth = QString::fromUtf8(months[first.month() - 1]);
    const QString lastMonth = QString::fromUtf8(months[lastDay.month() - 1]);
    const QString days = first.month() == lastDay.month()
                             ? QStringLiteral("%1–%2 %3").arg(first.day()).arg(lastDay.day()).arg(lastMonth)
                             : QStringLiteral("%1 %2 – %3 %4")
                                   .arg(first.day())
                                   .arg(firstMonth)
                                   .arg(lastDay.day())
                                   .arg(lastMonth);
    return QStringLiteral("Когда в сети: ") + nick + QStringLiteral(", ") + days;
}

void TForm7::AddWeekControls() {
    const QRect title = ui->Label4->geometry();
    const auto button = [this, &title](const char *name, const char *text, int x, int width) {
        auto *b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, title.top() - 3, width, 21);
        return b;
    };
    const int right = title.right();
    Button6 = button("Button6", "Обычно", right - 70, 70);
    Button5 = button("Button5", "Неделя", right - 144, 70);
    Button4 = button("Button4", "▶", right - 176, 28);
    Button3 = button("Button3", "◀", right - 206, 28);
    Button3->setToolTip(QStringLiteral("неделей раньше"));
    Button4->setToolTip(QStringLiteral("неделей позже"));
    for (QPushButton *view : {Button5, Button6})
        view->setCheckable(true);
    Button5->setChecked(true);
    ui->Label4->setFixedWidth(std::max(0, Button3->x() - title.left() - 4));
    PaintBox2 = new korvex::ui::UsualStrip(this);
    PaintBox2->setObjectName(QStringLiteral("PaintBox2"));
    PaintBox2->setGeometry(ui->PaintBox1->geometry());
    PaintBox2->hide();
    connect(Button3, &QPushButton::clicked, this, &TForm7::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm7::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm7::Button5Click);
    connect(Button6, &QPushButton::clicked, this, &TForm7::Button5Click);
}

void TForm7::ShowWeekControls() {
    const bool usual = Button6->isChecked();
    Button5->setChecked(!usual);
    ui->PaintBox1->setVisible(!usual);
    PaintBox2->setVisible(usual);
    const QDate today = QDate::currentDate();
    const QDate lastDay = weekLastDay_.isValid() ? weekLastDay_ : today;
    const bool member = !weekNick_.empty();
    // Not before the first kept row, not after today.
    const bool earlier = member && !usual && firstKept_ &&
                         QDateTime::fromSecsSinceEpoch(*firstKept_).date() < lastDay.addDays(-6);
    Button3->setEnabled(earlier);
    Button4->setEnabled(member && !usual && lastDay < today);
    if (!member)
        return;
    const QString nick = FromCp1251(weekNick_);
    korvex::ui::SetPlainText(ui->Label4, usual ? QStringLiteral("Когда обычно в сети: ") + nick +
                                                     QStringLiteral(", последние 8 недель")
                                               : WeekTitle(nick, lastDay));
}

void TForm7::Button3Click() {
    const QDate lastDay = weekLastDay_.isValid() ? weekLastDay_ : QDate::currentDate();
    weekLastDay_ = lastDay.addDays(-7);
    StringGrid1SelectCell();
}

void TForm7::Button4Click() {
    const QDate today = QDate::currentDate();
    const QDate next = (weekLastDay_.isValid() ? weekLastDay_ : today).addDays(7);
    weekLastDay_ = next >= today ? QDate() : next;
    StringGrid1SelectCell();
}

void TForm7::Button5Click() {
    // The two views are one choice: the button pressed is the view.
    Button6->setChecked(sender() == Button6);
    ShowWeekControls();
}

void TForm7::ShowUsual(const korvex::PageText &nick, const korvex::UsualHours &cells,
                       std::optional<korvex::UnixTime> firstKept) {
    if (nick != SelectedNick())
        return;
    PaintBox2->SetCells(cells);
    // The week strip says the same in words for those who cannot see it.
    ui->PaintBox1->setAccessibleDescription(PaintBox2->Text());
    firstKept_ = firstKept;
    ShowWeekControls();
}
