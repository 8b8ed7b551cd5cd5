// The week strip's rows are local days: in a zone with summer time a row may be 23 or 25 hours long,
// and its parts follow the wall clock.
#include "ui/watch/week_strip.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeZone>
#include <QToolTip>
#include <cmath>

#include <vector>

using korvex::WatchPeriod;
using korvex::ui::WeekStrip;

Q_DECLARE_METATYPE(std::vector<WeekStrip::Span>)
Q_DECLARE_METATYPE(std::vector<WatchPeriod>)

namespace {

korvex::UnixTime Utc(int month, int day, int hour, int minute = 0) {
    return QDateTime(QDate(2026, month, day), QTime(hour, minute), QTimeZone::utc()).toSecsSinceEpoch();
}

WatchPeriod Period(korvex::UnixTime from, korvex::UnixTime to,
                   WatchPeriod::Kind kind = WatchPeriod::Kind::Online) {
    return {from, to, kind};
}

constexpr double H = 1 / 24.0;

// Local time on 16 December 2026, the last day of the weeks below.
korvex::UnixTime At(int hour, int minute, int second = 0) {
    return QDateTime(QDate(2026, 12, 16), QTime(hour, minute, second)).toSecsSinceEpoch();
}

// n visits of a minute each, every gap minutes from 04:18.
std::vector<WatchPeriod> Visits(int n, int gap) {
    std::vector<WatchPeriod> periods;
    for (int i = 0; i < n; ++i)
        periods.push_back(Period(At(4, 18 + i * gap), At(4, 19 + i * gap)));
    return periods;
}

} // namespace

class WeekStripTest final : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        // Run with TZ=Europe/Berlin: summer time from 29 March (02:00 -> 03:00) to 25 October (03:00 ->
        // 02:00).
        QCOMPARE(QDateTime(QDate(2026, 3, 29), QTime(12, 0)).offsetFromUtc(), 7200);
        QCOMPARE(QDateTime(QDate(2026, 3, 28), QTime(12, 0)).offsetFromUtc(), 3600);
    }

    void rowsAreLocalDaysAcrossTheClockChange_data() {
        QTest::addColumn<QDate>("lastDay");
        QTest::addColumn<std::vector<WatchPeriod>>("periods");
        QTest::addColumn<std::vector<WeekStrip::Span>>("spans");
        using K = WatchPeriod::Kind;
        const QDate spring(2026, 3, 29);
        const QDate autumn(2026, 10, 25);
        // 23:00 CET to 04:00 CEST: four hours by the clock, three real ones.
        QTest::newRow("spring, over midnight")
            << spring << std::vector<WatchPeriod>{Period(Utc(3, 28, 22), Utc(3, 29, 2))}
            << std::vector<WeekStrip::Span>{{5, 23 * H, 1.0, K::Online}, {6, 0.0, 4 * H, K::Online}};
        // 01:30 CET to 03:30 CEST: the hour that does not exist is crossed.
        QTest::newRow("spring, across the change")
            << spring << std::vector<WatchPeriod>{Period(Utc(3, 29, 0, 30), Utc(3, 29, 1, 30), K::Unobserved)}
            << std::vector<WeekStrip::Span>{{6, 1.5 * H, 3.5 * H, K::Unobserved}};
        // The day of 25 hours ends at its local midnight, 23:00 UTC.
        QTest::newRow("autumn, the long day")
            << autumn << std::vector<WatchPeriod>{Period(Utc(10, 24, 20), Utc(10, 25, 23))}
            << std::vector<WeekStrip::Span>{{5, 22 * H, 1.0, K::Online}, {6, 0.0, 1.0, K::Online}};
        // Its row begins at 00:00 CEST, 22:00 UTC the day before.
        QTest::newRow("autumn, at the row's start")
            << autumn << std::vector<WatchPeriod>{Period(Utc(10, 24, 21, 30), Utc(10, 24, 22, 30))}
            << std::vector<WeekStrip::Span>{{5, 23.5 * H, 1.0, K::Online}, {6, 0.0, 0.5 * H, K::Online}};
        // A week that holds the change: each row still starts at its own local midnight.
        QTest::newRow("spring, a day before and after")
            << QDate(2026, 3, 31)
            << std::vector<WatchPeriod>{Period(Utc(3, 28, 11), Utc(3, 28, 12)),
                                        Period(Utc(3, 30, 10), Utc(3, 30, 11))}
            << std::vector<WeekStrip::Span>{{3, 12 * H, 13 * H, K::Online}, {5, 12 * H, 13 * H, K::Online}};
    }
    void rowsAreLocalDaysAcrossTheClockChange() {
        QFETCH(QDate, lastDay);
        QFETCH(std::vector<WatchPeriod>, periods);
        QFETCH(std::vector<WeekStrip::Span>, spans);
        const std::vector<WeekStrip::Span> got = WeekStrip::Spans(periods, lastDay);
        QCOMPARE(got.size(), spans.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].day, spans[i].day);
            QCOMPARE(got[i].kind, spans[i].kind);
            // Parts of a day are fractions: equal to the second.
            QVERIFY2(std::abs(got[i].from - spans[i].from) < 1 / 86400.0,
                     qPrintable(QString::number(got[i].from * 24)));
            QVERIFY2(std::abs(got[i].to - spans[i].to) < 1 / 86400.0,
                     qPrintable(QString::number(got[i].to * 24)));
        }
    }

    // How the strip draws on-line time within an hour: a long visit solid, short visits ticks apart
    // where they are apart, many short ones close together never one solid block. Per pixel column
    // of the row: '#' solid, '+' part on-line, '.' white.
    void shortVisitsAreTicks_data() {
        QTest::addColumn<std::vector<WatchPeriod>>("periods");
        QTest::addColumn<bool>("anySolid");
        QTest::addColumn<bool>("whiteBetween");
        QTest::newRow("an hour") << std::vector<WatchPeriod>{Period(At(4, 0), At(5, 0))} << true << false;
        QTest::newRow("15 visits 2 minutes apart") << Visits(15, 2) << false << false;
        QTest::newRow("3 visits 10 minutes apart") << Visits(3, 10) << false << true;
    }
    void shortVisitsAreTicks() {
        QFETCH(std::vector<WatchPeriod>, periods);
        QFETCH(bool, anySolid);
        QFETCH(bool, whiteBetween);
        WeekStrip strip;
        strip.resize(705, 160);
        strip.SetPeriods(periods, QDate(2026, 12, 16));
        const QImage image = strip.grab().toImage();
        const QRect cell = strip.CellRect(6, 4);
        QString columns;
        const int first = cell.left() + cell.width() * 18 / 60; // 04:18
        const int last = cell.left() + cell.width() * 48 / 60;  // 04:48
        for (int x = first; x < last; ++x) {
            const QColor c = image.pixelColor(x, cell.center().y());
            columns += c == WeekStrip::FillColour() ? u'#' : c == QColor(Qt::white) ? u'.' : u'+';
        }
        QCOMPARE(columns.contains(u'#'), anySolid);
        QVERIFY2(columns.contains(u'#') || columns.contains(u'+'), qPrintable(columns)); // visits show
        // The columns from the first visit to the last: white between ticks, or none.
        const QString span = columns.mid(columns.indexOf(QRegularExpression("[#+]")),
                                         columns.lastIndexOf(QRegularExpression("[#+]")) -
                                             columns.indexOf(QRegularExpression("[#+]")) + 1);
        QCOMPARE(span.contains(u'.'), whiteBetween);
    }

    // A cell's tooltip: at most ten lines, the rest counted; no period cut off by now to nothing; a
    // visit within a minute as a moment.
    void cellTextIsShortAndWhole_data() {
        QTest::addColumn<std::vector<WatchPeriod>>("periods");
        QTest::addColumn<korvex::UnixTime>("now");
        QTest::addColumn<QString>("text");
        const korvex::UnixTime later = At(23, 0);
        QTest::newRow("a few visits") << Visits(2, 10) << later
                                      << "не в сети 10.12 00:00–04:18\nв сети 04:18–04:19\n"
                                         "не в сети 04:19–04:28\nв сети 04:28–04:29\nне в сети 04:29–23:00";
        QTest::newRow("15 visits")
            << Visits(15, 2) << later
            << "не в сети 10.12 00:00–04:18\nв сети 04:18–04:19\nне в сети 04:19–04:20\n"
               "в сети 04:20–04:21\nне в сети 04:21–04:22\nв сети 04:22–04:23\n"
               "не в сети 04:23–04:24\nв сети 04:24–04:25\nне в сети 04:25–04:26\n"
               "и ещё 22 периода";
        QTest::newRow("not observed up to now")
            << std::vector<WatchPeriod>{Period(At(0, 0), At(4, 18), WatchPeriod::Kind::Online),
                                        Period(At(4, 18), At(24 - 1, 59), WatchPeriod::Kind::Unobserved)}
            << At(4, 18) << "в сети 00:00–04:18";
        QTest::newRow("a visit within a minute")
            << std::vector<WatchPeriod>{Period(At(0, 0), At(4, 21, 5), WatchPeriod::Kind::Unobserved),
                                        Period(At(4, 21, 5), At(4, 21, 40)),
                                        Period(At(4, 21, 40), At(6, 0), WatchPeriod::Kind::Unobserved)}
            << later << "не наблюдалось 00:00–04:21\nв сети в 04:21\nне наблюдалось 04:21–06:00";
    }
    void cellTextIsShortAndWhole() {
        QFETCH(std::vector<WatchPeriod>, periods);
        QFETCH(korvex::UnixTime, now);
        QFETCH(QString, text);
        QCOMPARE(WeekStrip::CellText(periods, QDate(2026, 12, 16), 6, 4, now), text);
    }

    // The tooltip breaks only between periods: each line is as wide as it is written.
    void tooltipLinesAreNeverBroken() {
        WeekStrip strip;
        strip.resize(705, 160);
        strip.SetPeriods(
            {Period(At(0, 0), At(4, 30), WatchPeriod::Kind::Unobserved), Period(At(4, 30), At(6, 0))},
            QDate(2026, 12, 16));
        strip.show();
        QVERIFY(QTest::qWaitForWindowExposed(&strip));
        const QPoint at = strip.CellRect(6, 4).center();
        QHelpEvent hover(QEvent::ToolTip, at, strip.mapToGlobal(at));
        QApplication::sendEvent(&strip, &hover);
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        QLabel *tip = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible())
                tip = qobject_cast<QLabel *>(widget);
        QVERIFY(tip);
        // Laid out as the label lays it out, at its width: a line a period.
        QTextDocument document;
        document.setDefaultFont(tip->font());
        document.setHtml(QToolTip::text());
        document.setTextWidth(tip->contentsRect().width() - 2 * tip->margin());
        document.documentLayout()->documentSize(); // lays it out
        int lines = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
            lines += block.layout()->lineCount();
        QCOMPARE(lines, 2);
        QToolTip::hideText();
    }
};

QTEST_MAIN(WeekStripTest)
#include "week_strip_test.moc"
