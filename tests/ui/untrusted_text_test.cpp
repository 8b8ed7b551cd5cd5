// Texts from the network through the places that show them: the error box, labels and tooltips
// show each exactly as written, and nothing in them is fetched or followed.
#include "support/hostile_texts.h"
#include "ui/error_box.h"
#include "ui/untrusted_text.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <optional>

using korvex::testing::HostileTexts;
using korvex::testing::ToolTipAsShown;

// Each data function gives its test one row per entry of HostileTexts, so every check below runs
// once for each hostile text.
class UntrustedTextTest final : public QObject {
    Q_OBJECT

    static void addHostileRows() {
        QTest::addColumn<QString>("text");
        for (const auto &hostile : HostileTexts())
            QTest::newRow(hostile.name) << hostile.text;
    }

    // Hovers widget at pos and returns the text its tooltip draws.
    static QString hover(QWidget *widget, QPoint pos) {
        // Hiding first keeps a tooltip still showing from an earlier hover from satisfying the
        // wait below.
        QToolTip::hideText();
        QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
        QApplication::sendEvent(widget, &event);
        // On timeout a marker is returned in place of the text, and the caller's QCOMPARE reports
        // it.
        if (!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000))
            return QStringLiteral("(no tooltip)");
        return ToolTipAsShown(QToolTip::text());
    }

  private slots:
    void initTestCase() { korvex::testing::BoundMemory(); }

    void errorBoxShowsTheTextAsWritten_data() { addHostileRows(); }
    void errorBoxShowsTheTextAsWritten() {
        QFETCH(QString, text);
        korvex::ui::SetErrorBoxForTesting({});
        struct Seen {
            Qt::TextFormat format, labelFormat;
            QString text;
        };
        std::optional<Seen> seen;
        QTimer poll;
        // ShowErrorBox blocks until the box is dismissed, so this timer, firing every 10 ms inside
        // that call's event loop, finds the box, records what it shows and clicks Ok to let the
        // call return.
        connect(&poll, &QTimer::timeout, this, [&seen, &poll] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            poll.stop();
            const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            // Without the label, AutoText is recorded, which fails the PlainText check below.
            seen = Seen{box->textFormat(), label ? label->textFormat() : Qt::AutoText, box->text()};
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(10);
        korvex::ui::ShowErrorBox(text); // returns once the box is dismissed
        // Empty here means no QMessageBox ever became the active modal widget.
        QVERIFY(seen);
        QCOMPARE(seen->format, Qt::PlainText);
        QCOMPARE(seen->labelFormat, Qt::PlainText);
        QCOMPARE(seen->text, korvex::ui::ErrorBoxText(text));
    }

    void labelShowsTheTextAsWritten_data() { addHostileRows(); }
    void labelShowsTheTextAsWritten() {
        QFETCH(QString, text);
        QLabel label;
        // Starting from RichText makes the test show that SetPlainText sets the format itself.
        label.setTextFormat(Qt::RichText); // whatever the form said
        korvex::ui::SetPlainText(&label, text);
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QCOMPARE(label.text(), text);
    }

    void toolTipsShowTheTextAsWritten_data() { addHostileRows(); }
    void toolTipsShowTheTextAsWritten() {
        QFETCH(QString, text);
        QWidget widget;
        widget.resize(200, 100);
        korvex::ui::SetPlainToolTip(&widget, text);
        QTableWidget table(1, 1);
        table.resize(200, 100);
        // The tooltip is set before the table takes the item with setItem.
        auto *item = new QTableWidgetItem(QStringLiteral("cell"));
        korvex::ui::SetPlainToolTip(item, text);
        table.setItem(0, 0, item);
        widget.show();
        table.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QVERIFY(QTest::qWaitForWindowExposed(&table));

        QCOMPARE(hover(&widget, {10, 10}), text);
        // Item views get hover events on their viewport, at the cell's centre here.
        QCOMPARE(hover(table.viewport(), table.visualItemRect(item).center()), text);
        QToolTip::hideText();
    }

    // An empty text gives no tooltip at all, not an empty one.
    void emptyToolTipIsNone() { QCOMPARE(korvex::ui::PlainToolTip(QString()), QString()); }

    void markupEscapesOnlyWhatMarkupReads() {
        // Only angle brackets and ampersands change; quotes stay, and an existing &amp; is escaped
        // again to &amp;amp;.
        QCOMPARE(korvex::ui::EscapeMarkup(QStringLiteral("<b>Tom</b> & \"Jerry\" 'x' &amp;")),
                 QStringLiteral("&lt;b&gt;Tom&lt;/b&gt; &amp; \"Jerry\" 'x' &amp;amp;"));
    }
};

QTEST_MAIN(UntrustedTextTest)
#include "untrusted_text_test.moc"
