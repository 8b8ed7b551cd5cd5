// What a screen reader and a keyboard meet in the main, watch and chart windows, read through Qt's
// accessibility interfaces (what the AT-SPI bridge passes on), and the main window under a dark desktop.
#include "ui/Unit1.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit7.h"
#include "ui/watch/strip_accessible.h"
#include "ui/watch/usual_strip.h"
#include "ui/watch/watch_service.h"
#include "ui/watch/week_strip.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

QString Name(QObject *object) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

// What Orca says for a control's name: the text of the labels it is labelled by, where there are any,
// in place of its own name.
QString Spoken(QObject *object) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    if (!face)
        return {};
    QStringList labels;
    for (const auto &[label, relation] : face->relations(QAccessible::Label))
        labels << label->text(QAccessible::Name);
    return labels.isEmpty() ? face->text(QAccessible::Name) : labels.join(u' ');
}

QString Description(QObject *object) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Description) : QString();
}

// Every control Tab can stop at that has no name a screen reader could say.
QStringList Unnamed(QWidget *window) {
    QStringList unnamed;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if ((widget->focusPolicy() & Qt::TabFocus) && Name(widget).trimmed().isEmpty())
            unnamed << widget->objectName() + u'(' + QString::fromLatin1(widget->metaObject()->className()) +
                           u')';
    }
    return unnamed;
}

// Relative luminance and contrast ratio as WCAG defines them.
double Luminance(const QColor &colour) {
    const auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

double Contrast(const QColor &a, const QColor &b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A dark desktop palette, as qt6ct's "darker" gives Fusion.
QPalette DarkPalette() {
    QPalette dark(QColor(53, 53, 53), QColor(45, 45, 45));
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        dark.setColor(group, QPalette::WindowText, QColor(238, 238, 238));
        dark.setColor(group, QPalette::Text, QColor(238, 238, 238));
        dark.setColor(group, QPalette::ButtonText, QColor(238, 238, 238));
        dark.setColor(group, QPalette::Base, QColor(30, 30, 30));
    }
    return dark;
}

// Records the accessibility events Qt sends: the object, the kind, the child (-1 for the object itself)
// and, for a value change, the new value.
struct Seen {
    QObject *object;
    QAccessible::Event type;
    int child;
    QVariant value;
};
std::vector<Seen> *events = nullptr;
void RecordEvent(QAccessibleEvent *event) {
    if (!events)
        return;
    QVariant value;
    if (event->type() == QAccessible::ValueChanged)
        value = static_cast<QAccessibleValueChangeEvent *>(event)->value();
    events->push_back({event->object(), event->type(), event->child(), value});
}

// Records events while it lives. Qt hands events on only while a bridge to a screen reader is active:
// offscreen there is none, and the checks of events run where the test runs under X with an
// accessibility bus (tests/ui/accessibility_smoke.sh).
class Recording {
  public:
    static bool Active() { return QAccessible::isActive(); }

    Recording() {
        events = &seen;
        QAccessible::installUpdateHandler(RecordEvent);
        QAccessible::setActive(true);
    }
    ~Recording() {
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::setActive(false);
        events = nullptr;
    }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    /// The name of what the last focus event on object (or a child of it) points at.
    QString LastFocus(QObject *object) const {
        for (auto e = seen.rbegin(); e != seen.rend(); ++e)
            if (e->object == object && e->type == QAccessible::Focus) {
                QAccessibleInterface *face = QAccessible::queryAccessibleInterface(object);
                if (e->child >= 0)
                    face = face->child(e->child);
                return face ? face->text(QAccessible::Name) : QString();
            }
        return {};
    }
    /// The values of the value changes sent for object, in order.
    QVariantList Values(QObject *object) const {
        QVariantList values;
        for (const Seen &e : seen)
            if (e.object == object && e.type == QAccessible::ValueChanged)
                values << e.value;
        return values;
    }

    std::vector<Seen> seen;
};

const QDate kLastDay(2025, 12, 18); // a Thursday a year ago: every hour of its week has come

korvex::UnixTime At(const QDate &day, int hour, int minute, int second = 0) {
    return QDateTime(day, QTime(hour, minute, second), Qt::UTC).toSecsSinceEpoch();
}

std::vector<korvex::WatchPeriod> WeekFixture() {
    using korvex::WatchPeriod;
    const QDate tuesday = kLastDay.addDays(-2);
    return {{At(kLastDay.addDays(-3), 3, 0), At(kLastDay.addDays(-3), 4, 0), WatchPeriod::Kind::Unobserved},
            {At(tuesday, 9, 0), At(tuesday, 9, 30), WatchPeriod::Kind::Unobserved},
            {At(tuesday, 10, 5), At(tuesday, 12, 0), WatchPeriod::Kind::Online},
            {At(tuesday, 20, 0), At(tuesday.addDays(1), 1, 15), WatchPeriod::Kind::Online},
            {At(kLastDay, 15, 0), At(kLastDay, 15, 0, 20), WatchPeriod::Kind::Online}};
}

} // namespace

class AccessibilityTest final : public QObject {
    Q_OBJECT

    QTemporaryDir folder;

    std::unique_ptr<TForm1> MainWindow() {
        return std::make_unique<TForm1>(TForm1::Options{.firstInstance = false, .quit = [] {}});
    }

    std::unique_ptr<korvex::ui::WatchService> Service() {
        korvex::ui::WatchService::Options options;
        options.storePath = (folder.path() + "/history.sqlite3").toStdString();
        return std::make_unique<korvex::ui::WatchService>(options); // never started: no rounds
    }

  private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        if (qEnvironmentVariableIsSet("KORVEX_ACCESSIBILITY_EVENTS")) // said where a bridge is expected
            QTRY_VERIFY_WITH_TIMEOUT(Recording::Active(), 20000);
        QVERIFY(folder.isValid());
    }

    void everyFocusableControlHasAName() {
        const std::unique_ptr<TForm1> main = MainWindow();
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        TForm5 chart;
        for (QWidget *window : std::initializer_list<QWidget *>{main.get(), &watch, &chart})
            QVERIFY2(Unnamed(window).isEmpty(),
                     qPrintable(window->objectName() + QStringLiteral(": ") + Unnamed(window).join(u' ')));
    }

    // The name a sighted user reads beside each field: its label, with the section's heading where the
    // label alone repeats in other sections; and a screen reader says the same, though it follows
    // "labelled by" to a label rather than read the name.
    void fieldsAreNamedByTheirLabels_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("name");
        QTest::newRow("Edit4") << "Edit4"
                               << "Узнать ник или ID: Укажите ник";
        QTest::newRow("Edit5") << "Edit5"
                               << "Узнать ник или ID: Укажите ID";
        QTest::newRow("Edit1") << "Edit1"
                               << "Перейти на стену: Укажите ник";
        QTest::newRow("Edit2") << "Edit2"
                               << "Перейти на стену: Укажите ID";
        QTest::newRow("Edit3") << "Edit3"
                               << "Посмотреть график: Укажите ID";
        QTest::newRow("Edit8") << "Edit8"
                               << "Посмотреть график: Укажите ник";
        QTest::newRow("Edit6") << "Edit6"
                               << "Посмотреть что делает пользователь: Укажите ник";
        QTest::newRow("Edit7") << "Edit7"
                               << "Ответ";
    }
    void fieldsAreNamedByTheirLabels() {
        QFETCH(QString, field);
        QFETCH(QString, name);
        const std::unique_ptr<TForm1> main = MainWindow();
        auto *edit = main->findChild<QLineEdit *>(field);
        QVERIFY(edit);
        QCOMPARE(Name(edit), name);
        QCOMPARE(Spoken(edit), name);
    }

    // Each help page is a picture of text: a screen reader gets its title as the name and its text.
    void helpPicturesCarryTheirText_data() {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("words");
        QTest::newRow("page 1") << "Image2"
                                << "Справка: как пользоваться программой"
                                << "F2 — окно «О программе»";
        QTest::newRow("page 2") << "Image5"
                                << "Узнать ник или ID"
                                << "чтобы узнать ID по нику";
        QTest::newRow("page 3") << "Image3"
                                << "Перейти на стену"
                                << "стена пользователя откроется";
        QTest::newRow("page 4") << "Image1"
                                << "Посмотреть график"
                                << "график рефералов откроется";
        QTest::newRow("page 5") << "Image4"
                                << "Посмотреть что делает пользователь"
                                << "поле «Ответ» красное";
    }
    void helpPicturesCarryTheirText() {
        QFETCH(QString, picture);
        QFETCH(QString, title);
        QFETCH(QString, words);
        TForm4 help;
        auto *page = help.findChild<QLabel *>(picture);
        QVERIFY(page);
        QCOMPARE(Name(page), title);
        QVERIFY2(Description(page).startsWith(title + u'\n') && Description(page).contains(words),
                 qPrintable(Description(page)));
    }

    void clockKeepsItsNameAsTheTimeChanges() {
        const std::unique_ptr<TForm1> main = MainWindow();
        auto *clock = main->findChild<QLabel *>(QStringLiteral("RzClockStatus1"));
        QVERIFY(clock);
        std::vector<Seen> seen;
        {
            Recording recording;
            const QString before = clock->text();
            QTRY_VERIFY_WITH_TIMEOUT(clock->text() != before, 5000);
            seen = recording.seen;
        }
        QCOMPARE(Name(clock), QStringLiteral("Часы"));
        const bool nameChanged = std::any_of(seen.begin(), seen.end(), [clock](const Seen &e) {
            return e.object == clock && e.type == QAccessible::NameChanged;
        });
        QVERIFY(!nameChanged);
    }

    void tabLeavesTheWatchTableInReadingOrder() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        auto *table = watch.findChild<QTableWidget *>(QStringLiteral("StringGrid1"));
        QVERIFY(table);
        // Rows of cells to walk through, as a watch list of a few members has.
        table->setRowCount(7);
        for (int row = 0; row < 7; ++row)
            for (int column = 0; column < 5; ++column)
                table->setItem(row, column, new QTableWidgetItem(QStringLiteral("x")));
        watch.show();
        watch.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&watch));
        auto *nick = watch.findChild<QLineEdit *>(QStringLiteral("Edit1"));
        nick->setFocus();
        QTRY_VERIFY(nick->hasFocus());
        // Edit1, the table, the interval box, "Уведомлять": the buttons wait for a nick or a row.
        QStringList order;
        for (int press = 0; press < 10 && order.size() < 3; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            const QString now = QApplication::focusWidget()->objectName();
            if (order.isEmpty() || order.back() != now)
                order << now;
        }
        QCOMPARE(order, (QStringList{"StringGrid1", "SpinEdit1", "CheckBox1"}));
    }

    // Tab goes row by row as the controls stand, each control once (a time box too), and on to the week.
    void watchWindowTabFollowsItsRows() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        watch.show();
        watch.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&watch));
        auto *nick = watch.findChild<QLineEdit *>(QStringLiteral("Edit1"));
        nick->setFocus();
        QTRY_VERIFY(nick->hasFocus());
        QStringList order{nick->objectName()};
        for (int press = 0; press < 30; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            if (QApplication::focusWidget() == nick)
                break;
            order << QApplication::focusWidget()->objectName();
        }
        // The add and remove buttons wait for a nick or a row, the week's arrows for a member.
        const QStringList rows{"Edit1",     "StringGrid1", "SpinEdit1", "CheckBox1",
                               "ComboBox1", "CheckBox2",   "TimeEdit1", "TimeEdit2",
                               "CheckBox3", "Button5",     "Button6",   "PaintBox1"};
        QCOMPARE(order.join(u' '), rows.join(u' '));
        // And Shift+Tab the same way back.
        QStringList back{nick->objectName()};
        for (int press = 0; press < 30; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            if (QApplication::focusWidget() == nick)
                break;
            back.prepend(QApplication::focusWidget()->objectName());
        }
        back.move(back.size() - 1, 0);
        QCOMPARE(back.join(u' '), rows.join(u' '));
    }

    // The interval box is a spin box to a screen reader, and each step is a value change it can say.
    void intervalBoxTellsItsValueAsItSteps() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        watch.show();
        QVERIFY(QTest::qWaitForWindowExposed(&watch));
        auto *spin = watch.findChild<QLineEdit *>(QStringLiteral("SpinEdit1"));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(spin);
        QCOMPARE(face->role(), QAccessible::SpinBox);
        QVERIFY(face->valueInterface() && face->textInterface());
        const int before = face->valueInterface()->currentValue().toInt();
        QCOMPARE(face->textInterface()->text(0, face->textInterface()->characterCount()),
                 QString::number(before));
        Recording recording;
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Down);
        if (Recording::Active())
            QCOMPARE(recording.Values(spin), (QVariantList{before + 1, before + 2, before + 1}));
        QCOMPARE(face->valueInterface()->currentValue().toInt(), before + 1);
        QCOMPARE(face->text(QAccessible::Value), QString::number(before + 1));
    }

    // A closed choice box has its choice as its text (where a reader looks for the value), and each
    // change with the arrow keys moves the focus to the item chosen, which a reader says.
    void keepChoiceIsHeardAsItChanges() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        watch.show();
        watch.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&watch));
        auto *box = watch.findChild<QComboBox *>(QStringLiteral("ComboBox1"));
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
        QCOMPARE(Spoken(box), QStringLiteral("Хранить историю:"));
        QCOMPARE(face->textInterface()->text(0, face->textInterface()->characterCount()), box->currentText());
        const int start = box->currentIndex();
        QVERIFY(start > 0);
        Recording recording;
        QTest::keyClick(box, Qt::Key_Up);
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(box), box->itemText(start - 1));
        QVERIFY(face->focusChild() && face->focusChild()->state().focused);
        QCOMPARE(face->focusChild()->text(QAccessible::Name), box->itemText(start - 1));
        QTest::keyClick(box, Qt::Key_Down);
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(box), box->itemText(start));
        QCOMPARE(face->textInterface()->text(0, face->textInterface()->characterCount()),
                 box->itemText(start));
    }

    // The member's "Уведомлять" choice, opened with F2, is named for the member and said as it changes.
    void notifyChoiceIsHeardAsItChanges() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        auto *table = watch.findChild<QTableWidget *>(QStringLiteral("StringGrid1"));
        table->setRowCount(1);
        table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("Мария")));
        table->setItem(0, 5, new QTableWidgetItem(TForm7::NotifyChoiceText(korvex::NotifyChoice::InAndOut)));
        watch.show();
        watch.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&watch));
        table->setFocus();
        table->setCurrentCell(0, 5);
        QTest::keyClick(table, Qt::Key_F2);
        QComboBox *editor = nullptr;
        QTRY_VERIFY((editor = table->findChild<QComboBox *>(QStringLiteral("NotifyChoice"))) &&
                    editor->hasFocus());
        QCOMPARE(Name(editor), QStringLiteral("Уведомлять: Мария"));
        QAccessibleInterface *cell =
            QAccessible::queryAccessibleInterface(table)->tableInterface()->cellAt(0, 5);
        QCOMPARE(cell->text(QAccessible::Name), TForm7::NotifyChoiceText(korvex::NotifyChoice::InAndOut));
        // The first arrow key takes the next choice and closes the box; the cell, focused again, says it.
        Recording recording;
        QTest::keyClick(editor, Qt::Key_Down);
        QTRY_VERIFY(table->hasFocus());
        QCOMPARE(cell->text(QAccessible::Name), TForm7::NotifyChoiceText(korvex::NotifyChoice::InOnly));
        QVERIFY(cell->state().focused);
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(table), TForm7::NotifyChoiceText(korvex::NotifyChoice::InOnly));
    }

    void watchWindowGrowsWithItsTableAndWeek() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        watch.show();
        QVERIFY(QTest::qWaitForWindowExposed(&watch));
        auto *table = watch.findChild<QTableWidget *>(QStringLiteral("StringGrid1"));
        auto *strip = watch.findChild<QWidget *>(QStringLiteral("PaintBox1"));
        QVERIFY(watch.minimumWidth() < watch.maximumWidth() && watch.minimumHeight() < watch.maximumHeight());
        const QSize tableBefore = table->size(), stripBefore = strip->size();
        watch.resize(watch.width() + 200, watch.height() + 200);
        QTRY_VERIFY(table->width() >= tableBefore.width() + 200 &&
                    strip->width() >= stripBefore.width() + 200);
        QVERIFY(table->height() > tableBefore.height());
        QVERIFY(strip->height() > stripBefore.height());
        // And down to a small screen's width.
        QVERIFY(watch.minimumSizeHint().width() < 640);
    }

    // A larger or wider face than the windows' own, as a desktop's font settings or style sheet give
    // it, does not cut the headings.
    void watchHeadingsFitTheirFont() {
        const std::unique_ptr<korvex::ui::WatchService> service = Service();
        TForm7 watch(*service);
        QFont wide = watch.font();
        wide.setPixelSize(17);
        wide.setBold(true);
        watch.setFont(wide);
        watch.show();
        QVERIFY(QTest::qWaitForWindowExposed(&watch));
        QHeaderView *header =
            watch.findChild<QTableWidget *>(QStringLiteral("StringGrid1"))->horizontalHeader();
        QCOMPARE(header->font().pixelSize(), 17);
        for (const int column : {0, 1, 3, 4})
            QVERIFY2(header->sectionSize(column) >= header->sectionSizeHint(column),
                     qPrintable(QStringLiteral("column %1: %2 < %3")
                                    .arg(column)
                                    .arg(header->sectionSize(column))
                                    .arg(header->sectionSizeHint(column))));
    }

    void weekStripSaysItsWeek() {
        korvex::ui::WeekStrip strip;
        QCOMPARE(Name(&strip), QStringLiteral("Когда в сети за неделю"));
        QCOMPARE(Description(&strip), QString());
        const QDate last(2026, 12, 17); // a Thursday
        const auto at = [](const QDate &day, int hour, int minute) {
            return QDateTime(day, QTime(hour, minute), Qt::UTC).toSecsSinceEpoch();
        };
        using korvex::WatchPeriod;
        strip.SetPeriods(
            {{at(last.addDays(-2), 9, 0), at(last.addDays(-2), 9, 30), WatchPeriod::Kind::Unobserved},
             {at(last.addDays(-2), 10, 5), at(last.addDays(-2), 12, 0), WatchPeriod::Kind::Online},
             {at(last.addDays(-2), 20, 0), at(last.addDays(-1), 1, 15), WatchPeriod::Kind::Online}},
            last);
        QCOMPARE(Description(&strip),
                 QStringLiteral(
                     "В сети: вт 15.12 с 10:05 до 12:00, с 20:00 до 24:00; ср 16.12 с 00:00 до 01:15."));
        strip.SetPeriods({}, last);
        QCOMPARE(Description(&strip), QStringLiteral("За эту неделю в сети не замечен."));
    }

    void minutesInWords_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("words");
        for (const auto &[minutes, words] :
             std::initializer_list<std::pair<int, const char *>>{{1, "1 минута"},
                                                                 {2, "2 минуты"},
                                                                 {4, "4 минуты"},
                                                                 {5, "5 минут"},
                                                                 {11, "11 минут"},
                                                                 {14, "14 минут"},
                                                                 {21, "21 минута"},
                                                                 {24, "24 минуты"},
                                                                 {60, "60 минут"},
                                                                 {112, "112 минут"}})
            QTest::newRow(words) << minutes << QString::fromUtf8(words);
    }
    void minutesInWords() {
        QFETCH(int, minutes);
        QFETCH(QString, words);
        QCOMPARE(korvex::ui::MinutesInWords(minutes), words);
    }

    // What a screen reader says of each hour of the week, for a week of a year ago.
    void weekCellsInWords_data() {
        QTest::addColumn<int>("day");
        QTest::addColumn<int>("hour");
        QTest::addColumn<QString>("words");
        QTest::newRow("part of an hour on-line") << 4 << 10 << "вторник 16 декабря, 10–11: в сети 55 минут";
        QTest::newRow("the whole hour") << 4 << 11 << "вторник 16 декабря, 11–12: в сети 60 минут";
        QTest::newRow("partly not observed")
            << 4 << 9 << "вторник 16 декабря, 9–10: не в сети, не наблюдалось 30 минут";
        QTest::newRow("watched, off-line") << 4 << 13 << "вторник 16 декабря, 13–14: не в сети";
        QTest::newRow("after midnight") << 5 << 1 << "среда 17 декабря, 1–2: в сети 15 минут";
        QTest::newRow("a few seconds") << 6 << 15 << "четверг 18 декабря, 15–16: в сети меньше минуты";
        QTest::newRow("not yet come") << 6 << 16 << "четверг 18 декабря, 16–17: ещё не наступило";
        QTest::newRow("never observed") << 3 << 3 << "понедельник 15 декабря, 3–4: не наблюдалось";
    }
    void weekCellsInWords() {
        QFETCH(int, day);
        QFETCH(int, hour);
        QFETCH(QString, words);
        QCOMPARE(korvex::ui::WeekCellWords(WeekFixture(), kLastDay, day, hour, At(kLastDay, 15, 20)), words);
    }

    // Tab stops at the week, which tells it in words; the arrow keys walk its hours, each said.
    void weekStripIsWalkedByArrowKeys() {
        korvex::ui::WeekStrip strip;
        strip.resize(600, 200);
        strip.SetPeriods(WeekFixture(), kLastDay);
        strip.show();
        strip.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&strip));
        QVERIFY(strip.focusPolicy() & Qt::TabFocus);
        QVERIFY(!Description(&strip).isEmpty());
        strip.setFocus();
        QTRY_VERIFY(strip.hasFocus());
        Recording recording;
        QTest::keyClick(&strip, Qt::Key_Home); // the last day's first hour
        QTest::keyClick(&strip, Qt::Key_Up);
        QTest::keyClick(&strip, Qt::Key_Up);
        for (int i = 0; i < 10; ++i)
            QTest::keyClick(&strip, Qt::Key_Right);
        const QString tuesdayTen = QStringLiteral("вторник 16 декабря, 10–11: в сети 55 минут");
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(&strip), tuesdayTen);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&strip);
        QCOMPARE(face->role(), QAccessible::Table);
        QAccessibleInterface *cell = face->focusChild();
        QVERIFY(cell && cell->state().focused);
        QCOMPARE(cell->text(QAccessible::Name), tuesdayTen);
        QCOMPARE(face->indexOfChild(cell), 4 * 24 + 10);
        QCOMPARE(face->child(4 * 24 + 10), cell);
        const QRect drawn = strip.CellRect(4, 10);
        QCOMPARE(cell->rect(), QRect(strip.mapToGlobal(drawn.topLeft()), drawn.size()));
        // The edges hold.
        QTest::keyClick(&strip, Qt::Key_End);
        QTest::keyClick(&strip, Qt::Key_Right);
        QTest::keyClick(&strip, Qt::Key_Down);
        QTest::keyClick(&strip, Qt::Key_Down);
        QTest::keyClick(&strip, Qt::Key_Down);
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(&strip), QStringLiteral("четверг 18 декабря, 23–24: не в сети"));
        QCOMPARE(face->focusChild()->text(QAccessible::Name),
                 QStringLiteral("четверг 18 декабря, 23–24: не в сети"));
    }

    void usualStripIsWalkedByArrowKeys() {
        korvex::UsualHours cells{};
        for (int i = 0; i < 7 * 24; ++i)
            cells[static_cast<std::size_t>(i)] = {.weekday = i / 24 + 1, .hour = i % 24};
        cells[1 * 24 + 19].observedSeconds = 6 * 3600 + 30 * 60;
        cells[1 * 24 + 19].onlineSeconds = (6 * 3600 + 30 * 60) * 3 / 4;
        korvex::ui::UsualStrip strip;
        strip.resize(600, 200);
        strip.SetCells(cells);
        strip.show();
        strip.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&strip));
        strip.setFocus();
        QTRY_VERIFY(strip.hasFocus());
        Recording recording;
        QTest::keyClick(&strip, Qt::Key_Home);
        for (int i = 0; i < 7; ++i)
            QTest::keyClick(&strip, Qt::Key_Up); // to Monday, and no further
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(&strip), QStringLiteral("понедельник, 0–1: не наблюдалось"));
        QTest::keyClick(&strip, Qt::Key_Down);
        for (int i = 0; i < 19; ++i)
            QTest::keyClick(&strip, Qt::Key_Right);
        if (Recording::Active())
            QCOMPARE(recording.LastFocus(&strip),
                     QStringLiteral("вторник, 19–20: в сети 75% из 6 ч 30 мин наблюдения"));
        QCOMPARE(QAccessible::queryAccessibleInterface(&strip)->focusChild()->text(QAccessible::Name),
                 QStringLiteral("вторник, 19–20: в сети 75% из 6 ч 30 мин наблюдения"));
    }

    // The main window's labels lie on a fixed light picture: their text stays dark under a dark
    // desktop, on the screen as in the palette.
    void mainWindowTextStaysDarkUnderADarkDesktop() {
        const QPalette desktop = QApplication::palette();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(DarkPalette());
        const std::unique_ptr<TForm1> main = MainWindow();
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        // The labels of text (not the pictures, nor the two links of their own colours), and what lies
        // under them: the window drawn without them.
        QList<QLabel *> labels = main->centralWidget()->findChildren<QLabel *>();
        labels.removeIf(
            [](QLabel *label) { return label->text().isEmpty() || !label->styleSheet().isEmpty(); });
        QVERIFY(labels.size() > 10);
        for (QLabel *label : labels)
            label->hide();
        const QImage bare = main->centralWidget()->grab().toImage();
        for (QLabel *label : labels)
            label->show();
        const QImage shot = main->centralWidget()->grab().toImage();
        QStringList faint;
        for (QLabel *label : labels) {
            const QRect place = label->geometry();
            // The picture's mean lightness under the label, and the darkest pixel the text drew there.
            double pictureLight = 0;
            double darkest = 1;
            for (int y = place.top(); y <= place.bottom(); ++y)
                for (int x = place.left(); x <= place.right(); ++x) {
                    pictureLight += Luminance(bare.pixelColor(x, y));
                    darkest = std::min(darkest, Luminance(shot.pixelColor(x, y)));
                }
            pictureLight /= place.width() * place.height();
            const double text =
                Contrast(label->palette().color(QPalette::WindowText), bare.pixelColor(place.center()));
            if (text < 4.5 || darkest > pictureLight / 4)
                faint << QStringLiteral("%1 (contrast %2, darkest %3 on %4)")
                             .arg(label->objectName())
                             .arg(text, 0, 'f', 1)
                             .arg(darkest, 0, 'f', 2)
                             .arg(pictureLight, 0, 'f', 2);
        }
        // The chart's legend, in the chart's fixed red and blue, on a ground it can be read on.
        TForm5 chart;
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        auto *legend = chart.findChild<QWidget *>(QStringLiteral("Panel2"));
        QVERIFY(legend);
        const QColor ground = legend->grab().toImage().pixelColor(4, legend->height() / 2);
        for (const char *name : {"Label1", "Label2"}) {
            auto *label = chart.findChild<QLabel *>(QString::fromLatin1(name));
            const double contrast = Contrast(label->palette().color(QPalette::WindowText), ground);
            if (contrast < 3)
                faint << QStringLiteral("chart %1 (contrast %2)")
                             .arg(label->objectName())
                             .arg(contrast, 0, 'f', 1);
        }
        QApplication::setPalette(desktop);
        QVERIFY2(faint.isEmpty(), qPrintable(faint.join(QStringLiteral(", "))));
        // The fields on it keep dark text on a light base too.
        auto *field = main->findChild<QLineEdit *>(QStringLiteral("Edit1"));
        QVERIFY(Contrast(field->palette().color(QPalette::Text), field->palette().color(QPalette::Base)) >=
                4.5);
    }
};

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
