// The chart window's own controls: settings panel, number box, timer and opacity. No browser here.
#include "Unit5.h"
#include "error_box.h"
#include "spin_edit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

using korvex::ui::SpinEdit;

class ChartWindow final : public QObject {
    Q_OBJECT
    std::unique_ptr<TForm5> window;
    SpinEdit *box = nullptr;
    QTimer *timer = nullptr;
    QCheckBox *autoRefresh = nullptr;

    // Replaces the box's text as typing would, with the box focused.
    void type(const QString &text) {
        box->setFocus();
        box->selectAll();
        if (text.isEmpty())
            QTest::keyClick(box, Qt::Key_Backspace);
        else
            QTest::keyClicks(box, text);
    }
    void leaveBox() { autoRefresh->setFocus(); }
    int alpha() const { return qRound(window->windowOpacity() * 255); }

  private slots:
    void init() {
        window = std::make_unique<TForm5>();
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        box = window->findChild<SpinEdit *>("SpinEdit1");
        timer = window->findChild<QTimer *>("Timer1");
        autoRefresh = window->findChild<QCheckBox *>("CheckBox2");
        QVERIFY(box && timer && autoRefresh);
        window->findChild<QCheckBox *>("CheckBox1")->setChecked(true);
    }
    void cleanup() { window.reset(); }

    void settingsPanelOpensAndClosesTheWindow() {
        TForm5 fresh;
        auto *panelBox = fresh.findChild<QCheckBox *>("CheckBox1");
        auto *panel = fresh.findChild<QGroupBox *>("GroupBox1");
        QCOMPARE(fresh.size(), QSize(345, 273));
        QVERIFY(!panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Открыть панель настройки"));
        panelBox->click();
        QCOMPARE(fresh.size(), QSize(345, 409));
        QVERIFY(panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Закрыть панель настройки"));
        panelBox->click();
        QCOMPARE(fresh.size(), QSize(345, 273));
        QVERIFY(!panel->isVisibleTo(&fresh));
        QCOMPARE(panelBox->text(), QString::fromUtf8("Открыть панель настройки"));
    }

    void numberBoxValue_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("whileFocused");
        QTest::addColumn<QString>("afterLeaving");
        QTest::newRow("in range") << "7" << 7 << "7";
        QTest::newRow("zero is kept until leaving") << "0" << 0 << "1";
        QTest::newRow("above the range") << "75" << 75 << "60";
        QTest::newRow("negative") << "-3" << -3 << "1";
        QTest::newRow("plus sign") << "+9" << 9 << "+9";
        QTest::newRow("empty counts as 1") << "" << 1 << "";
        QTest::newRow("a lone sign counts as 1") << "-" << 1 << "-";
        QTest::newRow("not whole counts as 1")
            << "5" + QLocale().decimalPoint() + "5" << 1 << "5" + QLocale().decimalPoint() + "5";
    }
    void numberBoxValue() {
        QFETCH(QString, typed);
        QFETCH(int, whileFocused);
        QFETCH(QString, afterLeaving);
        type(typed);
        QCOMPARE(box->text(), typed);
        QCOMPARE(box->value(), whileFocused);
        leaveBox();
        QCOMPARE(box->text(), afterLeaving);
    }

    void numberBoxRefusesOtherKeys() {
        QSignalSpy refused(box, &SpinEdit::keyRefused);
        type("12");
        for (const char key : {'a', ' ', '*', 'x'})
            QTest::keyClick(box, key);
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClick(box, Qt::Key_Enter);
        QCOMPARE(refused.count(), 6);
        QCOMPARE(box->text(), QString("12"));
        QTest::keyClick(box, Qt::Key_Backspace); // control keys other than Enter pass
        QTest::keyClicks(box, "-+");
        QCOMPARE(box->text(), QString("1-+"));
        QCOMPARE(refused.count(), 6);
    }

    void numberBoxStepsWithinTheRange_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("steps"); // positive: up, negative: down
        QTest::addColumn<bool>("byButtons");
        QTest::addColumn<QString>("result");
        QTest::newRow("up") << "5" << 2 << false << "7";
        QTest::newRow("down at the bottom") << "1" << -1 << false << "1";
        QTest::newRow("up at the top") << "60" << 1 << true << "60";
        QTest::newRow("from zero up") << "0" << 1 << false << "1";
        QTest::newRow("from 75 down") << "75" << -1 << true << "60";
        QTest::newRow("from text down") << "x" << -1 << false << "1";
    }
    void numberBoxStepsWithinTheRange() {
        QFETCH(QString, start);
        QFETCH(int, steps);
        QFETCH(bool, byButtons);
        QFETCH(QString, result);
        box->setText(start);
        for (int i = 0; i < std::abs(steps); ++i) {
            if (byButtons)
                QTest::mouseClick(box->findChild<QWidget *>(steps > 0 ? "up" : "down"), Qt::LeftButton);
            else
                QTest::keyClick(box, steps > 0 ? Qt::Key_Up : Qt::Key_Down);
        }
        QCOMPARE(box->text(), result);
    }

    void autoRefreshTakesTheIntervalFromTheBox() {
        QVERIFY(!timer->isActive());
        autoRefresh->click();
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000);

        // A different value restarts the countdown with the new interval.
        type("5");
        QCOMPARE(timer->interval(), 300000);
        QVERIFY(timer->isActive());
        QVERIFY(timer->remainingTime() > 299000);

        // The same interval again changes nothing: the countdown goes on.
        QTRY_VERIFY(timer->remainingTime() < 299990);
        const int remaining = timer->remainingTime();
        type("05");
        QVERIFY(timer->remainingTime() <= remaining);

        // 0 holds the timer until the value changes again.
        type("0");
        QVERIFY(!timer->isActive());
        type("3");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 180000);

        // Leaving a box at 75 brings it to 60, which runs the change again.
        type("75");
        QCOMPARE(timer->interval(), 75 * 60000);
        leaveBox();
        QCOMPARE(timer->interval(), 60 * 60000);

        autoRefresh->click();
        QVERIFY(!timer->isActive());
        type("2"); // changes while off set the interval but start nothing
        QCOMPARE(timer->interval(), 120000);
        QVERIFY(!timer->isActive());
    }

    void autoRefreshWithTheBoxAtZeroWaitsForAValue() {
        type("0");
        autoRefresh->click();
        QVERIFY(!timer->isActive());
        type("4");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 240000);
    }

    void closingHidesTheWindowAndTheTimerGoesOn() {
        autoRefresh->click();
        QVERIFY(window->close());
        QVERIFY(!window->isVisible());
        QVERIFY(timer->isActive());
    }

    void opacityFollowsTheSlider() {
        auto *slider = window->findChild<QSlider *>("TrackBar1");
        QCOMPARE(slider->minimum(), 7);
        QCOMPARE(slider->maximum(), 25);
        QCOMPARE(window->TrackBarPosition(), 25);
        QCOMPARE(alpha(), 255);
        window->SetTrackBarPosition(25); // the current position changes nothing
        QCOMPARE(alpha(), 255);

        const struct {
            int set, position, alpha;
        } cases[] = {{7, 7, 70}, {16, 16, 160}, {25, 25, 250}, {3, 7, 70}, {100, 25, 250}, {-5, 7, 70}};
        for (const auto &c : cases) {
            window->SetTrackBarPosition(c.set);
            QCOMPARE(window->TrackBarPosition(), c.position);
            QCOMPARE(alpha(), c.alpha);
        }
        slider->setFocus();
        QTest::keyClick(slider, Qt::Key_Right); // by hand: 7 -> 8
        QCOMPARE(alpha(), 80);
    }

    void tabOrder() {
        QStringList order;
        QWidget *widget = box;
        do {
            if (widget->focusPolicy() & Qt::TabFocus && widget->window() == window.get() &&
                !widget->objectName().isEmpty())
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != box);
        QCOMPARE(order, (QStringList{"SpinEdit1", "CheckBox2", "TrackBar1", "CheckBox1", "Button1"}));
    }

    void browserThatCannotStartIsAnErrorInTheBox() {
        QTemporaryFile notAModule;
        QVERIFY(notAModule.open());
        notAModule.write("not a library");
        notAModule.close();
        qputenv("KORVEX_BROWSER_MODULE", notAModule.fileName().toLocal8Bit());
        QStringList shown;
        korvex::ui::SetErrorBoxForTesting([&](const QString &, const QString &text) { shown << text; });
        korvex::ui::Guarded([&] { window->NavigateTo("http://www.korvex.localhost/birjacr/mini1.png"); });
        korvex::ui::SetErrorBoxForTesting({});
        qunsetenv("KORVEX_BROWSER_MODULE");
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("Cannot start the embedded browser: "), qPrintable(shown[0]));
        QVERIFY(window->Browser() == nullptr);
        QTest::mouseClick(window->findChild<QPushButton *>("Button1"), Qt::LeftButton); // nothing to reload
    }
};

QTEST_MAIN(ChartWindow)
#include "chart_window_test.moc"
