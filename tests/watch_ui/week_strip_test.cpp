// The week strip's rows are local days: in a zone with summer time a row may be 23 or 25 hours long,
// and its parts follow the wall clock.
#include "ui/watch/week_strip.h"

#include <QApplication>
#include <QTest>
#include <QTimeZone>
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
};

QTEST_MAIN(WeekStripTest)
#include "week_strip_test.moc"
