// The main window with its other windows given as ways to make them, as the program does: each is
// made at its first use, once, and the stored slider position still reaches the chart window.
#include "core/site_addresses.h"
#include "fake_site.h"
#include "system/settings_file.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Unit4.h"
#include "ui/Unit5.h"
#include "ui/Unit6.h"
#include "ui/error_box.h"
#include "ui/open_address.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Makes Window into owner at its first call and counts the calls.
template <typename Window> korvex::ui::LazyWindow<Window> Maker(std::unique_ptr<Window> &owner, int &made) {
    // The maker captures owner and made by reference, so both must outlive the form. Each call
    // counts first, then replaces owner's window, so a count of 2 shows the form asked for the
    // same window twice rather than reusing it.
    return korvex::ui::LazyWindow<Window>([&owner, &made] {
        ++made;
        owner = std::make_unique<Window>();
        return owner.get();
    });
}

// How the stored slider position was left before the start.
enum class Stored { None, Unreadable, Value };

} // namespace

// Each case works on a fresh form whose five other windows come from Maker, so the counters show
// exactly which windows a step created.
class WindowsAtFirstUseTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<korvex::testsite::FakeSite> site;
    QTemporaryDir home;
    // Text of each error box the form shows, collected by the hook set in initTestCase instead of
    // a modal box that would block the test.
    std::vector<QString> boxes;
    std::unique_ptr<TForm2> about;
    std::unique_ptr<TForm3> graphByNumber;
    std::unique_ptr<TForm4> help;
    std::unique_ptr<TForm5> chart;
    std::unique_ptr<TForm6> graphByNick;
    int aboutMade = 0, graphByNumberMade = 0, helpMade = 0, chartMade = 0, graphByNickMade = 0;
    // Declared after the window owners, so on destruction the form goes before the windows it was
    // given.
    std::unique_ptr<TForm1> form;
    // Calls of the form's quit callback, which stands in for ending the program; the close action
    // is expected to call it once.
    int quits = 0;

    // The offscreen platform has no tray; with tray, the form stands in for a desktop that has one.
    void MakeForm(bool tray = false) {
        // The old form is dropped before the counters restart, so a new case counts only its own
        // form's makings.
        form.reset();
        aboutMade = graphByNumberMade = helpMade = chartMade = graphByNickMade = 0;
        // Without tray the option is left at the form's own default, which on the offscreen
        // platform finds no tray.
        TForm1::Options options{.quit = [this] { ++quits; }};
        if (tray)
            options.trayAvailable = [] { return true; };
        form = std::make_unique<TForm1>(std::move(options));
        // The makers are handed over without being run; a window exists only once the form calls
        // its maker.
        form->SetOtherWindows(Maker(about, aboutMade), Maker(graphByNumber, graphByNumberMade),
                              Maker(help, helpMade), Maker(chart, chartMade),
                              Maker(graphByNick, graphByNickMade));
    }

    int MadeInAll() const { return aboutMade + graphByNumberMade + helpMade + chartMade + graphByNickMade; }

    void ShowActive() {
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

    // Clicks Button8 as a user would, so the chart window comes through its maker like any other
    // opening.
    void OpenChart() { QTest::mouseClick(form->findChild<QPushButton *>("Button8"), Qt::LeftButton); }

  private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(home.isValid());
        site = std::make_unique<korvex::testsite::FakeSite>();
        korvex::AddressSettings addresses = korvex::BuiltInAddresses();
        addresses.siteHost = site->host();
        korvex::SetAddressesForTesting(addresses);
        // The opener and error box are replaced so no browser starts and no box waits for a click.
        korvex::ui::SetOpenerForTesting([](QWidget *, const std::string &) {});
        korvex::ui::SetErrorBoxForTesting(
            [this](const QString &, const QString &text) { boxes.push_back(text); });
        korvex::SetSettingsFolderForTesting(home.path().toStdString());
        QVERIFY(QDir(home.path()).mkdir("run"));
        // The runtime folder is limited to its owner, as a runtime folder is expected to be, and
        // XDG_RUNTIME_DIR points there for the later-start channel.
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", (home.path() + "/run").toLocal8Bit());
    }

    void init() {
        // Each case starts with no stored slider position; removing a file that is not there only
        // returns false.
        std::filesystem::remove(korvex::SettingsFilePath());
        boxes.clear();
        quits = 0;
        MakeForm();
    }

    void cleanup() {
        // The form is reset first so it never outlives a window it still refers to.
        form.reset();
        graphByNick.reset();
        chart.reset();
        help.reset();
        graphByNumber.reset();
        about.reset();
    }

    void eachWindowIsMadeAtItsFirstOpeningOnce() {
        MakeForm(true);
        korvex::WriteSliderPosition(9);
        ShowActive();
        QCOMPARE(MadeInAll(), 0); // the first showing makes none, the chart window included

        const struct {
            const char *action;
            int *made;
        } openings[] = {{"N2", &aboutMade}, {"N1", &helpMade}};
        // Each of N2 and N1 is triggered twice; the count staying at 1 after the second trigger
        // shows an opened window is reused, not made again.
        for (const auto &opening : openings) {
            for (int time = 0; time < 2; ++time) {
                form->findChild<QAction *>(opening.action)->trigger();
                QCOMPARE(*opening.made, 1);
            }
        }
        QVERIFY(about->isVisible());
        QVERIFY(help->isVisible());
        QCOMPARE(MadeInAll(), 2);

        // A window made later still goes to the tray with the main window and comes back with it.
        form->showMinimized();
        // With a tray available, minimising hides the main window and both later-made windows.
        QTRY_VERIFY(!form->isVisible());
        QVERIFY(!about->isVisible());
        QVERIFY(!help->isVisible());
        // Restoring brings all three back and makes no new window, so the total stays at 2.
        form->RestoreMainWindow();
        QTRY_VERIFY(form->isVisible());
        QVERIFY(about->isVisible());
        QVERIFY(help->isVisible());
        QCOMPARE(MadeInAll(), 2);
        QVERIFY(boxes.empty());
    }

    void storedSliderPositionReachesTheChartWindow_data() {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("openChart");
        QTest::addColumn<int>("position"); // the chart window's, once opened
        QTest::addColumn<int>("written");  // at the close
        // The rows map stored values to positions: 9 passes through, 500 becomes 25, -3 becomes 7,
        // and a missing or unreadable file gives 25. The value written at close matches whether or
        // not the chart window was ever made, so the form keeps the position itself.
        QTest::newRow("none, never opened") << Stored::None << 0 << false << 25 << 25;
        QTest::newRow("none, opened") << Stored::None << 0 << true << 25 << 25;
        QTest::newRow("9, never opened") << Stored::Value << 9 << false << 9 << 9;
        QTest::newRow("9, opened") << Stored::Value << 9 << true << 9 << 9;
        QTest::newRow("above the range, never opened") << Stored::Value << 500 << false << 25 << 25;
        QTest::newRow("above the range, opened") << Stored::Value << 500 << true << 25 << 25;
        QTest::newRow("below the range, never opened") << Stored::Value << -3 << false << 7 << 7;
        QTest::newRow("below the range, opened") << Stored::Value << -3 << true << 7 << 7;
        QTest::newRow("unreadable, never opened") << Stored::Unreadable << 0 << false << 25 << 25;
        QTest::newRow("unreadable, opened") << Stored::Unreadable << 0 << true << 25 << 25;
    }
    void storedSliderPositionReachesTheChartWindow() {
        QFETCH(Stored, stored);
        QFETCH(int, value);
        QFETCH(bool, openChart);
        QFETCH(int, position);
        QFETCH(int, written);
        if (stored == Stored::Value)
            korvex::WriteSliderPosition(value);
        else if (stored == Stored::Unreadable)
            std::ofstream(korvex::SettingsFilePath(), std::ios::binary) << "ab";
        ShowActive();
        QCOMPARE(boxes.size(), stored == Stored::Unreadable ? 1u : 0u);
        QCOMPARE(chartMade, 0);
        if (openChart) {
            OpenChart();
            QCOMPARE(chartMade, 1);
            QVERIFY(chart->isVisible());
            QCOMPARE(chart->TrackBarPosition(), position);
        }
        // N7 closes the program through the quit callback and writes the position without making
        // the chart window.
        form->findChild<QAction *>("N7")->trigger();
        QCOMPARE(quits, 1);
        QCOMPARE(chartMade, openChart ? 1 : 0); // closing makes no window
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(written));
    }

    void aMovedSliderIsWhatTheCloseWrites() {
        korvex::WriteSliderPosition(9);
        ShowActive();
        OpenChart();
        // Moving the slider to 14 in a made window must win over the stored 9 when the form
        // closes.
        chart->findChild<QSlider *>("TrackBar1")->setValue(14);
        form->close();
        QCOMPARE(korvex::ReadSliderPosition(), std::optional<std::int32_t>(14));
    }

    void theChartWindowsFirstPositionIsTheFormsOwn() {
        // What a window never made is taken to hold must be what a made one holds.
        TForm5 window;
        QCOMPARE(window.TrackBarPosition(), TForm5::kFirstSliderPosition);
        // Values around both ends of the range (6 and 7, 25 and 26) and far outside it check that
        // a made window clamps the same way as SliderPositionFor.
        for (const int set : {-3, 6, 7, 12, 25, 26, 500}) {
            window.SetTrackBarPosition(set);
            QCOMPARE(window.TrackBarPosition(), TForm5::SliderPositionFor(set));
        }
    }
};

QTEST_MAIN(WindowsAtFirstUseTest)
#include "windows_at_first_use_test.moc"
