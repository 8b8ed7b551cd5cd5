// What a screen reader and a keyboard meet in the main, watch and chart windows, read through Qt's
// accessibility interfaces (what the AT-SPI bridge passes on), and the main window under a dark desktop.
#include "ui/Unit1.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit7.h"
#include "ui/watch/watch_service.h"
#include "ui/watch/week_strip.h"

#include <QAccessible>
#include <QApplication>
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

// Records the accessibility events Qt sends, by object.
std::vector<std::pair<QObject *, QAccessible::Event>> *events = nullptr;
void RecordEvent(QAccessibleEvent *event) {
    if (events)
        events->emplace_back(event->object(), event->type());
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
    // label alone repeats in other sections.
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
        // The label beside it points at it, so its mnemonic and "labelled by" reach the field.
        const QList<QLabel *> labels = main->findChildren<QLabel *>();
        QVERIFY2(std::any_of(labels.begin(), labels.end(),
                             [edit](QLabel *label) { return label->buddy() == edit; }),
                 qPrintable(field));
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
        std::vector<std::pair<QObject *, QAccessible::Event>> seen;
        events = &seen;
        QAccessible::installUpdateHandler(RecordEvent);
        QAccessible::setActive(true);
        const QString before = clock->text();
        QTRY_VERIFY_WITH_TIMEOUT(clock->text() != before, 5000);
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::setActive(false);
        events = nullptr;
        QCOMPARE(Name(clock), QStringLiteral("Часы"));
        const bool nameChanged = std::any_of(seen.begin(), seen.end(), [clock](const auto &e) {
            return e.first == clock && e.second == QAccessible::NameChanged;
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
