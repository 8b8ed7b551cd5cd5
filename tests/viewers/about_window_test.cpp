// The About window: credited nicks and the addresses its links open.
#include "core/site_addresses.h"
#include "ui/Unit2.h"
#include "ui/light_palette.h"
#include "ui/open_address.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

// opened records the owner and address of each opener call instead of launching a browser.
class AboutWindow final : public QObject {
    Q_OBJECT
    std::vector<std::pair<QWidget *, std::string>> opened;

  private slots:
    void initTestCase() {
        // The host and nicks are replaced so the expected captions and link addresses are known in
        // advance.
        korvex::AddressSettings settings = korvex::BuiltInAddresses();
        settings.siteHost = "korvex.localhost:1";
        settings.designerNick = "\xC4\xE8\xE7\xE0\xE9\xED\xE5\xF0"; // "Дизайнер" in Windows-1251
        settings.programmerNick = "Coder";
        settings.testerNick = "TeSter";
        settings.projectSiteAddress = "http://project.localhost/";
        settings.secondSiteAddress = "http://second.localhost/";
        korvex::SetAddressesForTesting(settings);
        korvex::ui::SetOpenerForTesting(
            [this](QWidget *owner, const std::string &address) { opened.emplace_back(owner, address); });
    }
    // After all cases the opener hook is given an empty function, so no later test sees this
    // class's recorder.
    void cleanupTestCase() { korvex::ui::SetOpenerForTesting({}); }

    // Each row gives a label, its caption, its tooltip and the address it must open. Nicks go into
    // the address in lower case: "TeSter" opens wall_tester and "Coder" opens wall_coder.
    void linksOpenTheirAddresses_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QByteArray>("address");
        const QString wallHint = QString::fromUtf8("перейти на стену");
        QTest::newRow("designer") << "Label6" << QString::fromUtf8("Дизайнер ") << wallHint
                                  << QByteArray(
                                         "http://www.korvex.localhost:1/wall_%E4%E8%E7%E0%E9%ED%E5%F0");
        QTest::newRow("programmer") << "Label8"
                                    << "Coder" << wallHint
                                    << QByteArray("http://www.korvex.localhost:1/wall_coder");
        QTest::newRow("tester") << "Label14"
                                << "TeSter" << wallHint
                                << QByteArray("http://www.korvex.localhost:1/wall_tester");
        QTest::newRow("project site")
            << "Label12" << QString::fromUtf8("Сайт программы") << QString::fromUtf8("перейти на сайт")
            << QByteArray("http://project.localhost/");
        QTest::newRow("second site") << "Label9" << QString::fromUtf8("Дополнительный сайт")
                                     << QString::fromUtf8("Второй сайт разработчиков данной программы")
                                     << QByteArray("http://second.localhost/");
    }
    void linksOpenTheirAddresses() {
        QFETCH(QString, label);
        QFETCH(QString, caption);
        QFETCH(QString, hint);
        QFETCH(QByteArray, address);
        TForm2 window;
        window.show();
        auto *link = window.findChild<QLabel *>(label);
        QCOMPARE(link->text(), caption);
        QCOMPARE(link->toolTip(), hint);
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        // Cleared just before the click, so the check below counts only this click: exactly one
        // address, opened with the window as owner.
        opened.clear();
        QTest::mouseClick(link, Qt::LeftButton);
        QCOMPARE(opened.size(), 1u);
        QCOMPARE(opened[0].first, &window);
        QCOMPARE(QByteArray::fromStdString(opened[0].second), address);
    }

    void otherLabelsOpenNothing() {
        TForm2 window;
        window.show();
        opened.clear();
        // Labels that are not links open nothing, and a right click on a link opens nothing
        // either.
        for (const char *name : {"Label1", "Label5", "Label7", "Label13", "Label4"})
            QTest::mouseClick(window.findChild<QLabel *>(name), Qt::LeftButton);
        QTest::mouseClick(window.findChild<QLabel *>("Label6"), Qt::RightButton);
        QCOMPARE(opened.size(), 0u);
    }

    // Under a dark desktop theme the card stays cream and its texts stay dark on it.
    void readableUnderADarkTheme() {
        // The dark palette is set for the whole application and put back at the end, after the
        // window's scope has closed.
        const QPalette before = QApplication::palette();
        QPalette dark(QColor(53, 53, 53), QColor(36, 36, 36));
        dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
        dark.setColor(QPalette::Text, QColor(240, 240, 240));
        QApplication::setPalette(dark);
        {
            TForm2 window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const QColor card = window.palette().color(QPalette::Window);
            QCOMPARE(card, QColor(255, 251, 240));
            // The labels whose colour the form leaves to the palette.
            for (const char *name :
                 {"Label16", "Label5", "Label7", "Label13", "Label4", "Label11", "Label15"}) {
                auto *label = window.findChild<QLabel *>(name);
                // First the palette colour each label would draw with must reach a 4.5:1 contrast
                // against the card.
                const QColor text = label->palette().color(label->foregroundRole());
                QVERIFY2(korvex::ui::ContrastRatio(text, card) >= 4.5, name);
                // And as drawn: the darkest pixel of the label against the card.
                const QImage drawn = label->grab().toImage();
                // best starts at 1, the ratio of any colour with itself, and keeps the largest
                // ratio found over all pixels, so the label passes if its darkest drawn pixel
                // reaches 4.5:1.
                double best = 1;
                for (int y = 0; y < drawn.height(); ++y)
                    for (int x = 0; x < drawn.width(); ++x)
                        best = std::max(best, korvex::ui::ContrastRatio(drawn.pixelColor(x, y), card));
                QVERIFY2(best >= 4.5, name);
            }
        }
        QApplication::setPalette(before);
    }

    void contrastRatioOfKnownPairs() {
        // Scaling and rounding absorb floating error: black on white is 21:1, giving 210, and a
        // colour on itself is 1:1, giving 10.
        QCOMPARE(qRound(korvex::ui::ContrastRatio(Qt::black, Qt::white) * 10), 210);
        QCOMPARE(qRound(korvex::ui::ContrastRatio(Qt::white, Qt::white) * 10), 10);
        // #767676 on white is the usual 4.54:1 threshold grey.
        QCOMPARE(qRound(korvex::ui::ContrastRatio(QColor(0x76, 0x76, 0x76), Qt::white) * 100), 454);
    }
};

// QTEST_MAIN creates the application and runs each private slot as a test.
QTEST_MAIN(AboutWindow)
#include "about_window_test.moc"
