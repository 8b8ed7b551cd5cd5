#include "ui/Unit7.h"
#include "ui_Unit7.h"

#include "core/watch_policy.h"
#include "ui/choice_accessible.h"
#include "ui/cp1251_text.h"
#include "ui/error_box.h"
#include "ui/pixel_fonts.h"
#include "ui/untrusted_text.h"
#include "ui/watch/watch_service.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimeEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

using korvex::ui::FromCp1251;
using korvex::ui::Guarded;

namespace {

// The local time of time, as QDateTime::toLocalTime gives it, without its tzset and look at
// /etc/localtime for every value: the zone is read again at most once a second, so a table of
// thousands of times reads it once, and a zone the user changed shows at the next table.
std::tm LocalParts(korvex::UnixTime time) {
    static std::optional<std::chrono::steady_clock::time_point> zoneRead;
    if (const auto now = std::chrono::steady_clock::now();
        !zoneRead || now - *zoneRead > std::chrono::seconds(1)) {
        tzset();
        zoneRead = now;
    }
    const auto at = static_cast<std::time_t>(time);
    std::tm parts{};
    localtime_r(&at, &parts);
    return parts;
}

QString LocalTime(const std::optional<korvex::UnixTime> &time) {
    if (!time)
        return {};
    const std::tm parts = LocalParts(*time);
    return QString::asprintf("%02d.%02d %02d:%02d", parts.tm_mday, parts.tm_mon + 1, parts.tm_hour,
                             parts.tm_min);
}

constexpr int kNotifyColumn = 5;
constexpr korvex::NotifyChoice kNotifyChoices[] = {korvex::NotifyChoice::InAndOut,
                                                   korvex::NotifyChoice::InOnly, korvex::NotifyChoice::None};

// The member's notifications are chosen in place, from the three texts.
class NotifyChoiceDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &,
                          const QModelIndex &index) const override {
        auto *box = new QComboBox(parent);
        box->setObjectName(QStringLiteral("NotifyChoice"));
        for (const korvex::NotifyChoice choice : kNotifyChoices)
            box->addItem(TForm7::NotifyChoiceText(choice));
        box->setAccessibleName(QStringLiteral("Уведомлять: ") + index.siblingAtColumn(0).data().toString());
        korvex::ui::AnnounceChoices(box);
        // A choice made is taken at once, not when the box loses the focus.
        auto *self = const_cast<NotifyChoiceDelegate *>(this);
        connect(box, &QComboBox::activated, self, [self, box] {
            emit self->commitData(box);
            emit self->closeEditor(box);
        });
        return box;
    }
    void setEditorData(QWidget *editor, const QModelIndex &index) const override {
        static_cast<QComboBox *>(editor)->setCurrentText(index.data().toString());
    }
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override {
        model->setData(index, static_cast<QComboBox *>(editor)->currentText());
    }
};

// Tab from a box moves past its own inner field: Qt 6.4 keeps the field in the Tab chain after its box,
// and Tab there only focuses the box again.
class TabPastInnerField final : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab) ||
            (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
            return false;
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        auto *box = static_cast<QWidget *>(watched);
        for (QWidget *next = forward ? box->nextInFocusChain() : box->previousInFocusChain(); next != box;
             next = forward ? next->nextInFocusChain() : next->previousInFocusChain()) {
            // A field with a proxy is reached through its box, which stands in the chain itself.
            if (next->focusProxy() || next->window() != box->window() || !next->isEnabled() ||
                !next->isVisibleTo(box->window()) || !(next->focusPolicy() & Qt::TabFocus))
                continue;
            next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
        return false;
    }
};

// Tells a screen reader of the table's current cell, as it does when the current cell moves.
void AnnounceCurrentCell(QTableWidget *table) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(table);
    const QModelIndex current = table->currentIndex();
    if (!face || !face->tableInterface() || !current.isValid() || !table->hasFocus())
        return;
    QAccessibleInterface *cell = face->tableInterface()->cellAt(current.row(), current.column());
    if (!cell)
        return;
    QAccessibleEvent event(table, QAccessible::Focus);
    event.setChild(face->indexOfChild(cell));
    QAccessible::updateAccessibility(&event);
}

QTableWidgetItem *Cell(const QString &text) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    korvex::ui::SetPlainToolTip(item, text); // long activities are cut in their column
    return item;
}

/// Sets a cell's text, keeping its item: a round changes a few rows of thousands.
void SetCell(QTableWidget *table, int row, int column, const QString &text) {
    if (QTableWidgetItem *item = table->item(row, column)) {
        if (item->text() != text) {
            item->setText(text);
            korvex::ui::SetPlainToolTip(item, text);
        }
        return;
    }
    table->setItem(row, column, Cell(text));
}

bool SameView(const korvex::MemberView &a, const korvex::MemberView &b) {
    return a.member == b.member && a.state == b.state && a.since == b.since && a.lastOnline == b.lastOnline &&
           a.notify == b.notify;
}

} // namespace

TForm7::TForm7(korvex::ui::WatchService &service, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm7>()), service_(service) {
    ui->setupUi(this);
    korvex::ui::UsePixelFonts(this);
    ui->SpinEdit1->setRange(korvex::kMinIntervalSteps, korvex::kMaxIntervalSteps);
    QHeaderView *header = ui->StringGrid1->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setSectionResizeMode(2, QHeaderView::Stretch); // the activity takes what the others leave
    const int fixedWidth = FitColumns();

    connect(ui->Edit1, &QLineEdit::textChanged, this, &TForm7::Edit1Change);
    connect(ui->Edit1, &QLineEdit::returnPressed, this, &TForm7::Button1Click);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm7::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm7::Button2Click);
    connect(ui->Button7, &QPushButton::clicked, this, [this] { Guarded([this] { service_.CheckNow(); }); });
    connect(ui->StringGrid1, &QTableWidget::itemSelectionChanged, this, &TForm7::StringGrid1SelectCell);
    connect(ui->SpinEdit1, &QLineEdit::textChanged, this, &TForm7::SpinEdit1Change);
    connect(ui->CheckBox1, &QCheckBox::toggled, this, &TForm7::CheckBox1Click);
    connect(ui->CheckBox2, &QCheckBox::toggled, this, &TForm7::QuietHoursChange);
    // A time being typed is not yet the user's choice ("2" on the way to "23"): taken when the box is
    // left or the typing has paused.
    quietTyping_ = new QTimer(this);
    quietTyping_->setSingleShot(true);
    quietTyping_->setInterval(kQuietTypingPause);
    connect(quietTyping_, &QTimer::timeout, this, &TForm7::QuietHoursChange);
    for (QTimeEdit *edit : {ui->TimeEdit1, ui->TimeEdit2}) {
        connect(edit, &QTimeEdit::timeChanged, quietTyping_, qOverload<>(&QTimer::start));
        connect(edit, &QTimeEdit::editingFinished, this, [this] {
            if (quietTyping_->isActive())
                QuietHoursChange();
        });
    }
    // The time boxes take focus in their inner field: it carries the box's name for a screen reader.
    for (QTimeEdit *edit : {ui->TimeEdit1, ui->TimeEdit2}) {
        if (auto *field = edit->findChild<QLineEdit *>())
            field->setAccessibleName(edit->accessibleName());
        edit->installEventFilter(new TabPastInnerField(edit));
    }
    connect(ui->CheckBox3, &QCheckBox::toggled, this, &TForm7::CheckBox3Click);
    auto *notifyChoice = new NotifyChoiceDelegate(ui->StringGrid1);
    ui->StringGrid1->setItemDelegateForColumn(kNotifyColumn, notifyChoice);
    // A choice is taken (and its box closed) at the first arrow key: its cell, where the focus comes
    // back, says it.
    connect(notifyChoice, &QAbstractItemDelegate::closeEditor, this,
            [this] { AnnounceCurrentCell(ui->StringGrid1); });
    connect(ui->StringGrid1, &QTableWidget::itemChanged, this, &TForm7::StringGrid1NotifyChange);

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
            if (nick.empty())
                return;
            // Right under "Убрать", and nothing brings the history back.
            if (korvex::ui::AskYesNo(QStringLiteral("Удалить всю историю %1?").arg(FromCp1251(nick))))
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

    // Resizable: the table and the week grow with the window. At first wide enough for every column
    // and some of the activity, but inside the screen (a scaled desktop has fewer logical pixels),
    // its frame and title bar allowed for.
    const int frame = 2 * ui->StringGrid1->frameWidth() + 16;
    QSize first(std::max(721, fixedWidth + 120 + frame), 449);
    QPoint place(200, 150);
    if (const QScreen *screen = this->screen()) {
        const QRect room = screen->availableGeometry().adjusted(0, 0, -16, -40);
        first = first.boundedTo(room.size()).expandedTo(minimumSizeHint());
        place.setX(std::max(room.left(), std::min(place.x(), room.right() + 1 - first.width())));
        place.setY(std::max(room.top(), std::min(place.y(), room.bottom() + 1 - first.height())));
    }
    resize(first);
    move(place);
}

TForm7::~TForm7() {
    if (quietTyping_->isActive()) // a time typed just before the end is the user's last word
        QuietHoursChange();
    // The controls lose their focus as the window goes (a time box then says its editing is finished):
    // nothing of this window, already partly gone, may answer them.
    for (QObject *child : findChildren<QObject *>())
        QObject::disconnect(child, nullptr, this, nullptr);
}

int TForm7::FitColumns() {
    // As wide as their heading and their widest text in this style and font, so a bold or wide
    // desktop font never cuts them.
    QHeaderView *header = ui->StringGrid1->horizontalHeader();
    const QFontMetrics cells = ui->StringGrid1->fontMetrics();
    const int padding =
        2 * ui->StringGrid1->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ui->StringGrid1) + 8;
    const QString time = QStringLiteral("00.00 00:00"); // as LocalTime writes them
    const QString widestText[] = {QString(), StateText(korvex::WatchState::Unknown), QString(), time,
                                  time,      QStringLiteral("о входе и выходе")};
    const int designWidths[] = {90, 156, 0, 132, 156, 100}; // at the windows' own 11-pixel face
    int fixedWidth = 0;
    for (const int column : {0, 1, 3, 4, kNotifyColumn}) {
        const int width = std::max({designWidths[column], header->sectionSizeHint(column),
                                    cells.horizontalAdvance(widestText[column]) + padding});
        ui->StringGrid1->setColumnWidth(column, width);
        fixedWidth += width;
    }
    ui->StringGrid1->verticalHeader()->setDefaultSectionSize(std::max(18, cells.height() + 4));
    return fixedWidth;
}

void TForm7::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        FitColumns();
    QWidget::changeEvent(event);
}

void TForm7::showEvent(QShowEvent *event) {
    FitColumns(); // style sheets take effect at the first showing
    QWidget::showEvent(event);
}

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

QString TForm7::NotifyChoiceText(korvex::NotifyChoice choice) {
    switch (choice) {
    case korvex::NotifyChoice::InAndOut:
        return QStringLiteral("о входе и выходе");
    case korvex::NotifyChoice::InOnly:
        return QStringLiteral("только о входе");
    case korvex::NotifyChoice::None:
        break;
    }
    return QStringLiteral("нет");
}

void TForm7::StringGrid1NotifyChange(QTableWidgetItem *item) {
    if (item->column() != kNotifyColumn || item->row() >= static_cast<int>(rowNicks_.size()))
        return;
    for (const korvex::NotifyChoice choice : kNotifyChoices)
        if (NotifyChoiceText(choice) == item->text())
            service_.SetNotifyChoice(rowNicks_[item->row()], choice);
}

void TForm7::Edit1Change(const QString &text) {
    ui->Button1->setEnabled(!text.trimmed().isEmpty());
}

void TForm7::Button1Click() {
    Guarded([this] {
        // A pasted " Мария " is Мария, not a second member the site does not know.
        const korvex::PageText nick = korvex::ui::ToCp1251(ui->Edit1->text().trimmed());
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
        weekTitle_.clear();
        ui->Label4->clear();
        ui->Label4->setToolTip(QString());
        ui->PaintBox1->SetPeriods({}, QDate());
        ui->PaintBox2->SetCells(std::nullopt);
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

void TForm7::QuietHoursChange() {
    quietTyping_->stop();
    const auto minute = [](const QTime &time) { return time.hour() * 60 + time.minute(); };
    service_.SetQuietHours(
        {ui->CheckBox2->isChecked(), minute(ui->TimeEdit1->time()), minute(ui->TimeEdit2->time())});
}

void TForm7::CheckBox3Click() {
    service_.SetStayInTray(ui->CheckBox3->isChecked());
}

void TForm7::ShowMembers() {
    const korvex::PageText selected = SelectedNick();
    std::optional<int> selectRow;
    {
        const QSignalBlocker blocker(ui->StringGrid1);
        const std::vector<korvex::MemberView> &members = service_.Members();
        const std::optional<korvex::UnixTime> stale = service_.StaleSince();
        const QColor grey = StaleColour(ui->StringGrid1->palette());
        QTableWidget *table = ui->StringGrid1;
        // The same members in the same order, their data as fresh as before: only the rows that
        // changed are written, and the selection stays where it is.
        const bool sameRows =
            stale == shownStale_ && shownMembers_.size() == members.size() &&
            std::equal(members.begin(), members.end(), shownMembers_.begin(),
                       [](const auto &a, const auto &b) { return a.member.nick == b.member.nick; });
        if (!sameRows) {
            rowNicks_.clear();
            shownMembers_.clear();
            shownStale_ = stale;
            table->clearContents();
            table->setRowCount(static_cast<int>(members.size()));
        }
        for (int row = 0; row < static_cast<int>(members.size()); ++row) {
            const korvex::MemberView &view = members[row];
            if (sameRows) {
                if (SameView(view, shownMembers_[row]))
                    continue;
                shownMembers_[row] = view;
            } else {
                rowNicks_.push_back(view.member.nick);
                shownMembers_.push_back(view);
                if (view.member.nick == selected)
                    selectRow = row;
            }
            SetCell(table, row, 0, FromCp1251(view.member.nick));
            if (stale) {
                // The last state may no longer hold: the table does not pretend it does.
                SetCell(table, row, 1,
                        QStringLiteral("нет данных с %1").arg(korvex::ui::SinceText(*stale, service_.Now())));
                table->item(row, 1)->setForeground(grey);
                SetCell(table, row, 2, QString());
            } else {
                SetCell(table, row, 1, view.state ? StateText(view.state->state) : QString());
                SetCell(table, row, 2, view.state ? FromCp1251(view.state->activity) : QString());
            }
            SetCell(table, row, 3, LocalTime(view.since));
            SetCell(table, row, 4, LocalTime(view.lastOnline));
            SetCell(table, row, kNotifyColumn, NotifyChoiceText(view.notify));
            QTableWidgetItem *notify = table->item(row, kNotifyColumn);
            notify->setFlags(notify->flags() | Qt::ItemIsEditable);
        }
        if (selectRow)
            table->selectRow(*selectRow);
        ui->Button7->setEnabled(!members.empty());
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
    {
        const QSignalBlocker quiet(ui->CheckBox2);
        const QSignalBlocker from(ui->TimeEdit1);
        const QSignalBlocker to(ui->TimeEdit2);
        const QSignalBlocker tray(ui->CheckBox3);
        ui->CheckBox2->setChecked(settings.quiet.on);
        const bool typing = quietTyping_->isActive(); // a time typed and not yet taken stays
        if (!typing && !ui->TimeEdit1->hasFocus())
            ui->TimeEdit1->setTime(QTime(settings.quiet.fromMinute / 60, settings.quiet.fromMinute % 60));
        if (!typing && !ui->TimeEdit2->hasFocus())
            ui->TimeEdit2->setTime(QTime(settings.quiet.toMinute / 60, settings.quiet.toMinute % 60));
        ui->CheckBox3->setChecked(settings.stayInTray);
    }
    ShowKeepChoice();
}

void TForm7::AddKeepChoice() {
    const char *names[] = {"1 месяц", "3 месяца", "1 год", "всегда"};
    static_assert(std::size(names) == std::size(korvex::kKeepDaysChoices));
    for (std::size_t i = 0; i < std::size(names); ++i)
        ui->ComboBox1->addItem(QString::fromUtf8(names[i]), korvex::kKeepDaysChoices[i]);
    // Its list takes the focus while open; a reader names it as the box.
    ui->ComboBox1->view()->setAccessibleName(ui->ComboBox1->accessibleName());
    korvex::ui::AnnounceChoices(ui->ComboBox1);
    connect(ui->ComboBox1, &QComboBox::currentIndexChanged, this, &TForm7::ComboBox1Change);
}

void TForm7::ComboBox1Change(int index) {
    service_.SetKeepDays(ui->ComboBox1->itemData(index).toInt());
}

void TForm7::ShowKeepChoice() {
    const int index = ui->ComboBox1->findData(service_.Settings().keepDays);
    if (index >= 0 && index != ui->ComboBox1->currentIndex()) {
        const QSignalBlocker blocker(ui->ComboBox1);
        ui->ComboBox1->setCurrentIndex(index);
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

QString TForm7::WeekTitle(const QString &nick, const QDate &lastDay, const QDate &today) {
    static const char *const months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                         "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    const QDate first = lastDay.addDays(-6);
    const auto day = [](const QDate &date, bool year) {
        QString text = QString::number(date.day()) + u' ' + QString::fromUtf8(months[date.month() - 1]);
        return year ? text + u' ' + QString::number(date.year()) : text;
    };
    const bool otherYear = lastDay.year() != today.year();
    QString days;
    if (first.year() != lastDay.year()) // over New Year: both years, so neither day is misread
        days = day(first, true) + QStringLiteral(" – ") + day(lastDay, true);
    else if (first.month() != lastDay.month())
        days = day(first, false) + QStringLiteral(" – ") + day(lastDay, otherYear);
    else
        days = QString::number(first.day()) + QStringLiteral("–") + day(lastDay, otherYear);
    return QStringLiteral("Когда в сети: ") + nick + QStringLiteral(", ") + days;
}

QColor TForm7::StaleColour(const QPalette &palette) {
    return korvex::ui::FaintColour(palette.color(QPalette::Active, QPalette::Text),
                                   palette.color(QPalette::Active, QPalette::Base), 4.5);
}

void TForm7::ShowWeekTitle() {
    QLabel *label = ui->Label4;
    const int room = label->contentsRect().width();
    const QFontMetrics metrics = label->fontMetrics();
    // Cut only when the window is narrower than the title; the tooltip then holds it whole.
    const bool cut = room > 0 && metrics.horizontalAdvance(weekTitle_) > room;
    korvex::ui::SetPlainText(label, cut ? metrics.elidedText(weekTitle_, Qt::ElideRight, room) : weekTitle_);
    if (cut)
        korvex::ui::SetPlainToolTip(label, weekTitle_);
    else
        label->setToolTip(QString());
}

void TForm7::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    ShowWeekTitle();
}

void TForm7::AddWeekControls() {
    connect(ui->Button3, &QPushButton::clicked, this, &TForm7::Button3Click);
    connect(ui->Button4, &QPushButton::clicked, this, &TForm7::Button4Click);
    connect(ui->Button5, &QPushButton::clicked, this, &TForm7::Button5Click);
    connect(ui->Button6, &QPushButton::clicked, this, &TForm7::Button6Click);
}

void TForm7::ShowWeekControls() {
    const bool usual = ui->Button6->isChecked();
    ui->Button5->setChecked(!usual);
    ui->PaintBox1->setVisible(!usual);
    ui->PaintBox2->setVisible(usual);
    const QDate today = QDate::currentDate();
    const QDate lastDay = weekLastDay_.isValid() ? weekLastDay_ : today;
    const bool member = !weekNick_.empty();
    // Not before the first kept row, not after today.
    const bool earlier = member && !usual && firstKept_ &&
                         QDateTime::fromSecsSinceEpoch(*firstKept_).date() < lastDay.addDays(-6);
    ui->Button3->setEnabled(earlier);
    ui->Button4->setEnabled(member && !usual && lastDay < today);
    if (!member)
        return;
    const QString nick = FromCp1251(weekNick_);
    weekTitle_ = usual
                     ? QStringLiteral("Когда обычно в сети: ") + nick + QStringLiteral(", последние 8 недель")
                     : WeekTitle(nick, lastDay, today);
    ShowWeekTitle();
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

// The two views are one choice: the button pressed is the view, also when it was pressed already.
void TForm7::Button5Click() {
    ui->Button6->setChecked(false);
    ShowWeekControls();
}

void TForm7::Button6Click() {
    ui->Button6->setChecked(true);
    ShowWeekControls();
}

void TForm7::ShowUsual(const korvex::PageText &nick, const korvex::UsualHours &cells,
                       std::optional<korvex::UnixTime> firstKept) {
    if (nick != SelectedNick())
        return;
    ui->PaintBox2->SetCells(cells); // its description is the same line in words
    firstKept_ = firstKept;
    ShowWeekControls();
}
