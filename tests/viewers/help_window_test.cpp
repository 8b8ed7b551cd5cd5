// The help window: which picture each way of opening it shows.
#include "ui/Unit4.h"

#include <QLabel>
#include <QRadioButton>
#include <QTest>

namespace {

// Names, in the order Image1 to Image6, of the pictures that are visible relative to the window,
// which works whether or not the window itself is shown.
QStringList Shown(const TForm4 &window) {
    QStringList shown;
    for (const char *name : {"Image1", "Image2", "Image3", "Image4", "Image5", "Image6"})
        if (window.findChild<QLabel *>(name)->isVisibleTo(&window))
            shown << name;
    return shown;
}

// The name of the first checked radio button, or an empty string when none is checked.
QString Checked(const TForm4 &window) {
    for (const QRadioButton *button : window.findChildren<QRadioButton *>())
        if (button->isChecked())
            return button->objectName();
    return {};
}

} // namespace

// Lets Topic be a column type in QTest data tables.
Q_DECLARE_METATYPE(TForm4::Topic)

class HelpWindow final : public QObject {
    Q_OBJECT
  private slots:
    // Before any Show call, RadioButton5 is checked yet two pictures are marked visible. Among
    // sibling widgets a later child paints over an earlier one, hence the comparison of their
    // positions in children().
    void atStartPageOneAndThreeAreMarkedVisible() {
        TForm4 window;
        QCOMPARE(Checked(window), QString("RadioButton5"));
        QCOMPARE(Shown(window), (QStringList{"Image2", "Image3"}));
        // Page 3's picture lies over page 1's.
        const QObjectList children = window.children();
        QVERIFY(children.indexOf(window.findChild<QLabel *>("Image3")) >
                children.indexOf(window.findChild<QLabel *>("Image2")));
    }

    // Every page picture is 641 x 553 once decoded.
    void eachPictureIsDecodedBeforeItIsSeen() {
        TForm4 window;
        // Nothing is decoded while the window has never been shown.
        for (const QLabel *picture : window.findChildren<QLabel *>())
            QVERIFY(picture->pixmap().isNull());
        window.ShowStartPage();
        QCOMPARE(window.findChild<QLabel *>("Image2")->pixmap().size(), QSize(641, 553));
        for (auto topic : {TForm4::Topic::Lookup, TForm4::Topic::Wall, TForm4::Topic::Graph,
                           TForm4::Topic::Status, TForm4::Topic::Watch}) {
            window.ShowTopic(topic);
            const QStringList shown = Shown(window);
            QCOMPARE(shown.size(), 1);
            QCOMPARE(window.findChild<QLabel *>(shown.first())->pixmap().size(), QSize(641, 553));
        }
    }

    // Unlike the starting state, the start page hides Image3; coming back from another topic
    // checks RadioButton5 again.
    void startPageShowsPageOneAlone() {
        TForm4 window;
        window.ShowStartPage(); // F1 on a fresh start
        QVERIFY(window.isVisible());
        QCOMPARE(Shown(window), QStringList{"Image2"});
        window.ShowTopic(TForm4::Topic::Status);
        window.ShowStartPage();
        QCOMPARE(Checked(window), QString("RadioButton5"));
        QCOMPARE(Shown(window), QStringList{"Image2"});
    }

    // Buttons and pictures do not share numbers with topics: Lookup is RadioButton2 and Image5.
    void topicShowsItsPage_data() {
        QTest::addColumn<TForm4::Topic>("topic");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("picture");
        QTest::newRow("lookup") << TForm4::Topic::Lookup << "RadioButton2"
                                << "Image5";
        QTest::newRow("wall") << TForm4::Topic::Wall << "RadioButton3"
                              << "Image3";
        QTest::newRow("graph") << TForm4::Topic::Graph << "RadioButton1"
                               << "Image1";
        QTest::newRow("status") << TForm4::Topic::Status << "RadioButton4"
                                << "Image4";
        QTest::newRow("watch") << TForm4::Topic::Watch << "RadioButton6"
                               << "Image6";
    }
    void topicShowsItsPage() {
        QFETCH(TForm4::Topic, topic);
        QFETCH(QString, button);
        QFETCH(QString, picture);
        TForm4 window;
        window.ShowTopic(topic);
        QVERIFY(window.isVisible());
        QCOMPARE(Checked(window), button);
        QCOMPARE(Shown(window), QStringList{picture});

        // From another page, and by the user's click on the button.
        window.ShowStartPage();
        QTest::mouseClick(window.findChild<QRadioButton *>(button), Qt::LeftButton);
        QCOMPARE(Checked(window), button);
        QCOMPARE(Shown(window), QStringList{picture});
    }

    // A screen reader hears the watch list's page by its title and text.
    void watchPageSpeaksItsText() {
        // Checks the accessible name and description on the picture label itself.
        TForm4 window;
        const QLabel *page = window.findChild<QLabel *>("Image6");
        QCOMPARE(page->accessibleName(), QString::fromUtf8("Наблюдение"));
        QVERIFY(page->accessibleDescription().contains(QString::fromUtf8("«Добавить»")));
    }

    // Showing the current topic again does not rerun its page handler: a picture shown by hand
    // stays visible, where a rerun would hide it.
    void currentPageAgainChangesNothing() {
        TForm4 window;
        window.ShowTopic(TForm4::Topic::Start); // its button is already checked: no handler runs
        QCOMPARE(Shown(window), (QStringList{"Image2", "Image3"}));
        window.ShowTopic(TForm4::Topic::Graph);
        window.findChild<QLabel *>("Image3")->show(); // a stray picture reveals a second run of the handler
        window.ShowTopic(TForm4::Topic::Graph);
        QCOMPARE(Shown(window), (QStringList{"Image1", "Image3"}));
        window.hide();
        window.ShowTopic(TForm4::Topic::Graph); // brings the window up even so
        QVERIFY(window.isVisible());
    }
};

QTEST_MAIN(HelpWindow)
#include "help_window_test.moc"
