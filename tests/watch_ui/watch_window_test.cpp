// The watch window and its background rounds against the fake site, with a history file of the test's own.
#include "core/cp1251.h"
#include "core/site_addresses.h"
#include "core/watch_gap.h"
#include "fake_site.h"
#include "private_bus.h"
#include "store/history_store.h"
#include "support/hostile_texts.h"
#include "ui/Unit7.h"
#include "ui/error_box.h"
#include "ui/light_palette.h"
#include "ui/spin_edit.h"
#include "ui/watch/online_icon.h"
#include "ui/watch/outage_listener.h"
#include "ui/watch/watch_clock.h"
#include "ui/watch/watch_service.h"
#include "ui/watch/week_strip.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimeEdit>
#include <QTimeZone>
#include <QToolTip>
#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using korvex::WatchPeriod;
using korvex::ui::WeekStrip;

Q_DECLARE_METATYPE(std::vector<WeekStrip::Span>)
Q_DECLARE_METATYPE(std::vector<WatchPeriod>)

namespace {

using korvex::testsite::ClosedPort;

// What the fake clock moves on by at a time while the test waits for rounds; a step of the interval is a
// second, so rounds come at their own times within a quarter of one.
constexpr auto kTick = 250ms;

// Like QTRY_COMPARE, but the watch's clock runs meanwhile (see Until).
#define ROUNDS_COMPARE(actual, expected)                                                                     \
    do {                                                                                                     \
        const auto expectedValue = (expected);                                                               \
        if (!Until([&] { return (actual) == expectedValue; }))                                               \
            QCOMPARE(actual, expectedValue);                                                                 \
    } while (false)
#define ROUNDS_VERIFY(condition) QVERIFY2(Until([&] { return bool(condition); }), #condition)

std::string Cp(const QString &text) {
    return korvex::Utf8ToCp1251(text.toStdString());
}

korvex::AddressSettings SiteAt(const std::string &host) {
    korvex::AddressSettings settings = korvex::BuiltInAddresses();
    settings.siteHost = host;
    return settings;
}

QDateTime Utc(const QDate &day, int hour, int minute = 0) {
    return QDateTime(day, QTime(hour, minute), QTimeZone::utc());
}

WatchPeriod Online(const QDateTime &from, const QDateTime &to) {
    return {from.toSecsSinceEpoch(), to.toSecsSinceEpoch(), WatchPeriod::Kind::Online};
}

struct Announced {
    QString summary, body;
    bool timed = true; // the body began with the round's time
    bool operator==(const Announced &) const = default;
};

// What the system bus says, from names the test owns on its own bus: NetworkManager's state (70 is
// connected-global) and logind's sleep (false: woken).
struct SystemNews {
    QDBusConnection system = QDBusConnection::systemBus();
    bool Ready() {
        return system.isConnected() &&
               system.registerService(QStringLiteral("org.freedesktop.NetworkManager")) &&
               system.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    bool NetworkState(uint state) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
                                                         QStringLiteral("org.freedesktop.NetworkManager"),
                                                         QStringLiteral("StateChanged"));
        signal << state;
        return system.send(signal);
    }
    bool Sleep(bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        return system.send(signal);
    }
};

} // namespace

class WatchWindowTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<korvex::testsite::FakeSite> site;
    std::unique_ptr<QTemporaryDir> folder;
    // The watch's clock: one per case, so the file's times keep their order across restarts in it.
    std::unique_ptr<korvex::ui::FakeWatchClock> clock;
    bool realClock = false; // the service runs on the system's clocks
    std::unique_ptr<korvex::ui::WatchService> service;
    std::unique_ptr<TForm7> form;
    std::vector<Announced> announced;
    std::vector<QString> boxes;
    std::size_t requestsAtStart = 0;
    int sentinels = 0; // the test's own signals heard back on the system bus

  public slots:
    void SentinelHeard() { ++sentinels; }

  private:
    // Where korvex-cli finds it with XDG_DATA_HOME set to the folder.
    std::string StorePath() const { return (folder->path() + "/korvex/history.sqlite3").toStdString(); }

    template <typename T> T *Find(const char *name) const {
        T *child = form->findChild<T *>(QString::fromLatin1(name));
        if (!child)
            qFatal("no control %s", name);
        return child;
    }
    QTableWidget *Table() const { return Find<QTableWidget>("StringGrid1"); }
    QString Status() const { return Find<QLabel>("Label5")->text(); }

    // The table as "nick|state|activity" lines.
    QStringList Rows() const {
        QStringList rows;
        for (int row = 0; row < Table()->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < 3; ++column)
                cells << (Table()->item(row, column) ? Table()->item(row, column)->text() : QString());
            rows << cells.join(u'|');
        }
        return rows;
    }

    // Requests since the service started whose target contains part.
    std::size_t Requests(const std::string &part) const {
        const std::vector<std::string> all = site->requests();
        return std::count_if(
            all.begin() + static_cast<std::ptrdiff_t>(requestsAtStart), all.end(),
            [&part](const std::string &target) { return target.find(part) != std::string::npos; });
    }

    // A service and its window on the test's history file, as the program makes them at start.
    void StartWatch(std::chrono::seconds step = 1s) {
        korvex::ui::WatchService::Options options;
        options.storePath = StorePath();
        options.step = step; // a step of the interval box is a second on the local site
        if (!realClock)
            options.clock = clock.get();
        service = std::make_unique<korvex::ui::WatchService>(options);
        connect(
            service.get(), &korvex::ui::WatchService::Announcement, this,
            [this](const QString &summary, const QString &body) {
                // Each body begins with the round's local time; the rest is compared as it is.
                static const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d(?: · (.*))?$"));
                const QRegularExpressionMatch match = timed.match(body);
                announced.push_back({summary, match.hasMatch() ? match.captured(1) : body, match.hasMatch()});
            });
        requestsAtStart = site->requests().size();
        form = std::make_unique<TForm7>(*service);
        service->Start();
        QTRY_VERIFY_WITH_TIMEOUT(service->Loaded(), 10000);
    }

    void StopWatch() {
        form.reset();
        service.reset();
    }

    void Add(const QString &nick) {
        // Key by key, as a keyboard with that layout would type it.
        for (const QChar ch : nick)
            QTest::sendKeyEvent(QTest::Click, Find<QLineEdit>("Edit1"), Qt::Key_unknown, QString(ch),
                                Qt::NoModifier);
        QTest::mouseClick(Find<QPushButton>("Button1"), Qt::LeftButton);
    }

    // Waits for done, moving the watch's clock on a tick whenever no round is under way: the rounds
    // themselves (their fetches, their commits) take real time, the waits between them none. Bounded by
    // real time, generously: the machine may be loaded.
    bool Until(const std::function<bool()> &done, int realMs = 30000) {
        QElapsedTimer real;
        real.start();
        while (!done()) {
            if (real.elapsed() > realMs)
                return false;
            if (!realClock && service && !service->RoundRunning() && !service->Opening())
                clock->Advance(kTick);
            QTest::qWait(realClock ? 50 : 3);
        }
        return true;
    }

    // Waits for count more rounds to end with the outcome ok.
    bool WaitRounds(int count, bool ok = true) {
        QSignalSpy finished(service.get(), &korvex::ui::WatchService::RoundFinished);
        return Until([&] {
            return std::count_if(finished.begin(), finished.end(), [ok](const QList<QVariant> &args) {
                       return args[0].toBool() == ok;
                   }) >= count;
        });
    }

    // Whether no round begins while the watch's clock moves on by span.
    bool NoRoundFor(std::chrono::milliseconds span) {
        QSignalSpy finished(service.get(), &korvex::ui::WatchService::RoundFinished);
        for (auto moved = 0ms; moved < span; moved += kTick) {
            QTest::qWait(3);
            if (service->RoundRunning() || !finished.isEmpty())
                return false;
            clock->Advance(kTick);
        }
        QTest::qWait(20);
        return !service->RoundRunning() && finished.isEmpty();
    }

    // A stored history for nick: a round every five minutes (the default interval) from the first
    // change until until, each seeing the latest change made by then.
    void WriteHistory(const QString &nick,
                      const std::vector<std::pair<QDateTime, korvex::NickState>> &changes,
                      const QDateTime &until) {
        korvex::HistoryStore store(StorePath());
        store.AddNick(Cp(nick), changes.front().first.toSecsSinceEpoch());
        std::size_t next = 0;
        korvex::NickState state;
        for (korvex::UnixTime t = changes.front().first.toSecsSinceEpoch(); t <= until.toSecsSinceEpoch();
             t += 300) {
            while (next < changes.size() && changes[next].first.toSecsSinceEpoch() <= t)
                state = changes[next++].second;
            korvex::RoundResult round;
            round.time = t;
            for (const korvex::WatchedMember &member : store.WatchList())
                if (member.nick == Cp(nick))
                    round.members.push_back(member);
            round.states.assign(round.members.size(), state);
            store.RecordRound(round, 300);
        }
    }

    // Whether the status line's time of the last round is not after the watch's clock's now (within a
    // minute behind it, over midnight too).
    bool StatusNotAhead() const {
        const QRegularExpressionMatch found = QRegularExpression("(\\d\\d:\\d\\d:\\d\\d)").match(Status());
        if (!found.hasMatch())
            return true;
        const QTime now = realClock ? QTime::currentTime()
                                    : QDateTime::fromSecsSinceEpoch(clock->Now()).toLocalTime().time();
        const int behind = (QTime::fromString(found.captured(1), "HH:mm:ss").secsTo(now) + 86400) % 86400;
        return behind < 60;
    }

    void SelectRowOf(const QString &nick) {
        const QList<QTableWidgetItem *> found = Table()->findItems(nick, Qt::MatchExactly);
        QVERIFY(!found.isEmpty());
        QTest::mouseClick(Table()->viewport(), Qt::LeftButton, {},
                          Table()->visualItemRect(found.front()).center());
    }

    // Sends a signal of the test's own and waits for it to come back: the bus keeps the order of what
    // one connection sends, so every signal sent before it has been taken by then.
    bool Delivered() {
        const int before = sentinels;
        QDBusConnection system = QDBusConnection::systemBus();
        if (!system.send(QDBusMessage::createSignal(
                QStringLiteral("/sentinel"), QStringLiteral("org.korvex.Test"), QStringLiteral("Sentinel"))))
            return false;
        return QTest::qWaitFor([&] { return sentinels > before; }, 10000);
    }

  private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY(QDBusConnection::systemBus().connect(
            QString(), QStringLiteral("/sentinel"), QStringLiteral("org.korvex.Test"),
            QStringLiteral("Sentinel"), this, SLOT(SentinelHeard())));
        site = std::make_unique<korvex::testsite::FakeSite>();
        korvex::ui::SetErrorBoxForTesting(
            [this](const QString &, const QString &text) { boxes.push_back(text); });
    }

    // A member's week is read on a connection of its own: the watch thread waiting to commit (here
    // behind another program's write lock) does not hold it up.
    void weekIsAnsweredWhileTheWatchThreadWaitsToCommit() {
        WriteHistory(QStringLiteral("Мария"),
                     {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime());
        StartWatch();
        QSignalSpy weeks(service.get(), &korvex::ui::WatchService::WeekReady);
        service->RequestWeek(Cp(QStringLiteral("Мария")));
        QVERIFY(weeks.wait(10000)); // the views' connection is open

        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(StorePath().c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        QSignalSpy settings(service.get(), &korvex::ui::WatchService::MembersChanged);
        service->SetNotify(false); // the watch thread now waits for the lock
        service->RequestWeek(Cp(QStringLiteral("Мария")));
        const bool answered = weeks.wait(4000);
        const bool writtenMeanwhile = !settings.isEmpty();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QVERIFY2(answered, "the week waited behind the watch thread");
        QVERIFY(!writtenMeanwhile);
        QCOMPARE(weeks.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!settings.isEmpty(), 15000);
        StopWatch();
    }

    // A settings save that cannot reach the file (another program holds its write lock past the busy
    // time-out) is said in the status line, not dropped.
    void failedSettingsSaveIsShownInTheStatusLine() {
        WriteHistory(QStringLiteral("Мария"),
                     {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime());
        StartWatch(60s); // the next round is minutes away: only the save writes
        const QString before = Status();
        QVERIFY(!before.contains(QStringLiteral("Ошибка")));

        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(StorePath().c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        Find<QCheckBox>("CheckBox1")->click();
        QTRY_VERIFY_WITH_TIMEOUT(Status().startsWith(QStringLiteral("Ошибка записи истории: ")), 30000);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        StopWatch();
    }

    void init() {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        site->setDelay(0ms);
        site->setOnline("Мария", std::nullopt);
        clock = std::make_unique<korvex::ui::FakeWatchClock>();
        realClock = false;
        announced.clear();
        boxes.clear();
    }

    void cleanup() {
        StopWatch();
        clock.reset();
        QVERIFY2(boxes.empty(), qPrintable(boxes.empty() ? QString() : boxes.front()));
    }

    void startsEmptyWithItsDefaults() {
        StartWatch();
        QCOMPARE(form->windowTitle(), QStringLiteral("Наблюдение"));
        QStringList headers;
        for (int column = 0; column < Table()->columnCount(); ++column)
            headers << Table()->horizontalHeaderItem(column)->text();
        QCOMPARE(headers, (QStringList{"Ник", "Состояние", "Чем занят", "С какого времени",
                                       "Последний раз в сети", "Уведомлять"}));
        auto *spin = Find<korvex::ui::SpinEdit>("SpinEdit1");
        QCOMPARE(spin->value(), 5);
        QCOMPARE(spin->minimum(), 1);
        QCOMPARE(spin->maximum(), 60);
        QVERIFY(Find<QCheckBox>("CheckBox1")->isChecked());
        QCOMPARE(Find<QCheckBox>("CheckBox1")->text(), QStringLiteral("Уведомлять"));
        QCOMPARE(Find<QLabel>("Label2")->text(), QStringLiteral("Проверять каждые"));
        QVERIFY(!Find<QPushButton>("Button1")->isEnabled());
        QVERIFY(!Find<QPushButton>("Button2")->isEnabled());
        QTest::keyClicks(Find<QLineEdit>("Edit1"), "x");
        QVERIFY(Find<QPushButton>("Button1")->isEnabled());
        Find<QLineEdit>("Edit1")->clear();
        QVERIFY(!Find<QPushButton>("Button1")->isEnabled());
        QCOMPARE(Table()->rowCount(), 0);
        // Nothing was ever watched: no file is made and no round runs until a member is added.
        QTest::qWait(200);
        QVERIFY(!std::filesystem::exists(StorePath()));
        QCOMPARE(Status(), QString());
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        QVERIFY(std::filesystem::exists(StorePath()));
        QVERIFY(Status().startsWith("Последняя проверка в "));
        // Rounds follow at the default interval (five steps).
        site->setOnline("Мария", "Пишет новую заметку");
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        // ...and no more often: the add's round and the next one.
        QCOMPARE(Requests("cf=html-usersonline"), std::size_t(2));
    }

    // An empty list kept in a file is watched at start all the same, and costs the site nothing.
    void aRoundOverAnEmptyListAsksNothing() {
        korvex::HistoryStore(StorePath()).SaveSettings({});
        StartWatch();
        ROUNDS_VERIFY(Status().startsWith("Последняя проверка в "));
        QCOMPARE(Requests(""), std::size_t(0));
    }

    void everyCaptionFitsItsBox() {
        StartWatch();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QStringList cut;
        // The captions on the screen, in the week's view and in the usual hours'.
        const auto cutLabels = [this, &cut] {
            for (const QLabel *label : form->findChildren<QLabel *>())
                if (label->isVisible() && !label->text().isEmpty() &&
                    label->fontMetrics().horizontalAdvance(label->text()) > label->width())
                    cut << (label->objectName().isEmpty() ? label->text() : label->objectName());
        };
        cutLabels();
        Find<QPushButton>("Button6")->click();
        QTRY_VERIFY_WITH_TIMEOUT(Find<korvex::ui::UsualStrip>("PaintBox2")->isVisible(), 5000);
        QCoreApplication::processEvents();
        cutLabels();
        Find<QPushButton>("Button5")->click();
        for (const QAbstractButton *button : form->findChildren<QAbstractButton *>())
            if (!button->text().isEmpty() &&
                button->fontMetrics().horizontalAdvance(button->text()) + 4 > button->width())
                cut << button->objectName();
        const QHeaderView *header = Table()->horizontalHeader();
        for (int column = 0; column < Table()->columnCount(); ++column)
            if (header->fontMetrics().horizontalAdvance(Table()->horizontalHeaderItem(column)->text()) + 8 >
                header->sectionSize(column))
                cut << QStringLiteral("%1 (%2 > %3)")
                           .arg(Table()->horizontalHeaderItem(column)->text())
                           .arg(header->fontMetrics().horizontalAdvance(
                                    Table()->horizontalHeaderItem(column)->text()) +
                                8)
                           .arg(header->sectionSize(column));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(u' ')));
    }

    void addingChecksTheNickAtOnce_data() {
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("row");
        QTest::newRow("on-line") << "Иван"
                                 << "Иван|в сети|Читает стену пользователя Мария";
        QTest::newRow("off-line") << "Мария"
                                  << "Мария|не в сети|";
        QTest::newRow("blocked") << "Злодей"
                                 << "Злодей|аккаунт заблокирован|";
        QTest::newRow("no such member") << "Никто"
                                        << "Никто|пользователя не существует|";
        QTest::newRow("own list replaced") << "Гость"
                                           << "Гость|в сети|Смотрит список пользователей онлайн";
    }
    void addingChecksTheNickAtOnce() {
        QFETCH(QString, nick);
        QFETCH(QString, row);
        StartWatch();
        // An hour's interval: only the add itself can check the member within the test's wait.
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(60);
        const std::size_t before = site->requests().size();
        Add(nick);
        QCOMPARE(Find<QLineEdit>("Edit1")->text(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{row}, 15000);
        // A new member costs its wall and the on-line list.
        QCOMPARE(site->requests().size() - before, std::size_t(2));
        QVERIFY(!Table()->item(0, 3)->text().isEmpty());
    }

    void removeTakesTheSelectedMemberOff() {
        StartWatch();
        // A second add waits for the next round for its on-line state: one step, not the default five.
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Иван");
        Add("Мария");
        ROUNDS_COMPARE(Rows(),
                       (QStringList{"Иван|в сети|Читает стену пользователя Мария", "Мария|не в сети|"}));
        form->show();
        SelectRowOf("Иван");
        QVERIFY(Find<QPushButton>("Button2")->isEnabled());
        QTest::mouseClick(Find<QPushButton>("Button2"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 10000);
        StopWatch();
        StartWatch();
        QCOMPARE(Rows(), QStringList{"Мария|не в сети|"});
    }

    void listAndSettingsComeBackAtStart() {
        StartWatch();
        Add("Иван");
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 1, 15000);
        auto *spin = Find<korvex::ui::SpinEdit>("SpinEdit1");
        spin->selectAll();
        QTest::keyClicks(spin, "7");
        QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
        QVERIFY(!Find<QCheckBox>("CheckBox1")->isChecked());
        StopWatch();

        StartWatch();
        QCOMPARE(Find<korvex::ui::SpinEdit>("SpinEdit1")->value(), 7);
        QVERIFY(!Find<QCheckBox>("CheckBox1")->isChecked());
        QCOMPARE(Rows(), QStringList{"Иван|в сети|Читает стену пользователя Мария"});
        // The status line tells the file's last round at once; watching resumes once its interval
        // has passed, and a round asks for the on-line list again.
        QVERIFY(Status().startsWith("Последняя проверка в "));
        ROUNDS_COMPARE(Requests("cf=html-usersonline"), std::size_t(1));
    }

    void failedRoundGoesToTheStatusLineNotToABox() {
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        StartWatch();
        Add("Иван");
        QVERIFY(WaitRounds(1, false));
        QVERIFY2(Status().startsWith("Ошибка проверки: Socket Error # 10061 Connection refused."),
                 qPrintable(Status()));
        QVERIFY2(Status().contains(QRegularExpression("Следующая попытка в \\d\\d:\\d\\d:\\d\\d$")),
                 qPrintable(Status()));
        QCOMPARE(Table()->item(0, 1)->text(), QString()); // never checked
        QVERIFY(boxes.empty());
    }

    // An activity is the site's text: the cell and its tooltip show it as written, and hovering it
    // fetches nothing it names.
    void hostileActivitiesAreShownAsWritten() {
        korvex::testing::BoundMemory();
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        for (const auto &hostile : korvex::testing::HostileTexts()) {
            site->setOnline("Мария", hostile.text.toStdString());
            ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|" + hostile.text});
            QToolTip::hideText();
            QWidget *viewport = Table()->viewport();
            const QPoint cell = Table()->visualItemRect(Table()->item(0, 2)).center();
            QHelpEvent hover(QEvent::ToolTip, cell, viewport->mapToGlobal(cell));
            QApplication::sendEvent(viewport, &hover);
            QTRY_VERIFY(QToolTip::isVisible());
            QCOMPARE(korvex::testing::ToolTipAsShown(QToolTip::text()), hostile.text);
        }
        QToolTip::hideText();
    }

    // A member added now is told of when it comes only, one notification a visit; the member's
    // choice in the table and the window's check box above it decide the rest.
    void changesAreAnnouncedWhileTheWindowIsClosed_data() {
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QString>("choice"); // empty: as added
        QTest::addColumn<QStringList>("expected");
        const QStringList came{"Мария в сети|Пишет новую заметку"};
        const QStringList both{"Мария в сети|Пишет новую заметку", "Мария не в сети|"};
        QTest::newRow("Уведомлять on, as added") << true << QString() << came;
        QTest::newRow("Уведомлять on, о входе и выходе") << true << "о входе и выходе" << both;
        QTest::newRow("Уведомлять on, только о входе") << true << "только о входе" << came;
        QTest::newRow("Уведомлять on, нет") << true << "нет" << QStringList();
        QTest::newRow("Уведомлять off, о входе и выходе") << false << "о входе и выходе" << QStringList();
    }
    void changesAreAnnouncedWhileTheWindowIsClosed() {
        QFETCH(bool, notify);
        QFETCH(QString, choice);
        QFETCH(QStringList, expected);
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        if (!notify)
            QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
        form->show();
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        QCOMPARE(Table()->item(0, 5)->text(), QStringLiteral("только о входе"));
        using korvex::NotifyChoice;
        const NotifyChoice chosen = choice == "о входе и выходе" ? NotifyChoice::InAndOut
                                    : choice == "нет"            ? NotifyChoice::None
                                                                 : NotifyChoice::InOnly;
        if (!choice.isEmpty())
            Table()->item(0, 5)->setText(choice); // as the column's box does
        QCOMPARE(service->Members().front().notify, chosen);
        form->close();
        QVERIFY(!form->isVisible());

        site->setOnline("Мария", "Пишет новую заметку");
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        site->setOnline("Мария", "Играет в викторину"); // a new activity is no news
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Играет в викторину"});
        site->setOnline("Мария", std::nullopt);
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(WaitRounds(1));

        QStringList told;
        for (const Announced &a : announced)
            told << a.summary + u'|' + a.body;
        QCOMPARE(told, expected);
        // Kept in the file with the list.
        StopWatch();
        QCOMPARE(korvex::HistoryStore(StorePath()).Members().front().notify, chosen);
    }

    // During the quiet hours changes are shown in the table and kept back; their end (here the box
    // unchecked) brings one summary of them.
    void quietHoursEndWithOneSummary() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        const QTime now = QTime::currentTime();
        Find<QTimeEdit>("TimeEdit1")->setTime(now.addSecs(-3600));
        Find<QTimeEdit>("TimeEdit2")->setTime(now.addSecs(3600));
        QTest::mouseClick(Find<QCheckBox>("CheckBox2"), Qt::LeftButton);
        QVERIFY(service->Settings().quiet.on);

        site->setOnline("Мария", "Пишет новую заметку");
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        site->setOnline("Мария", std::nullopt);
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(WaitRounds(1));
        QCOMPARE(announced, std::vector<Announced>{});

        QTest::mouseClick(Find<QCheckBox>("CheckBox2"), Qt::LeftButton);
        QCOMPARE(announced.size(), std::size_t(1));
        QCOMPARE(announced.front().summary, QString::fromUtf8("Пока было тихо"));
        QVERIFY2(QRegularExpression("^Мария: в сети (в \\d\\d:\\d\\d|\\d\\d:\\d\\d–\\d\\d:\\d\\d)$")
                     .match(announced.front().body)
                     .hasMatch(),
                 qPrintable(announced.front().body));
        // Nothing more to sum up.
        QTest::mouseClick(Find<QCheckBox>("CheckBox2"), Qt::LeftButton);
        QTest::mouseClick(Find<QCheckBox>("CheckBox2"), Qt::LeftButton);
        QCOMPARE(announced.size(), std::size_t(1));
        StopWatch();
        QCOMPARE(korvex::HistoryStore(StorePath()).Settings().quiet,
                 (korvex::QuietHours{false, now.addSecs(-3600).hour() * 60 + now.addSecs(-3600).minute(),
                                     now.addSecs(3600).hour() * 60 + now.addSecs(3600).minute()}));
    }

    // A time being typed into a quiet-hours box is taken only when the box is left or the typing
    // pauses for two seconds, not at each key ("0" on the way to "05").
    void quietHoursTakeATimeOnlyOnceTyped_data() {
        QTest::addColumn<bool>("leave");
        QTest::newRow("box left") << true;
        QTest::newRow("typing paused") << false;
    }
    void quietHoursTakeATimeOnlyOnceTyped() {
        QFETCH(bool, leave);
        StartWatch(60s);
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto *from = Find<QTimeEdit>("TimeEdit1");
        from->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(from->hasFocus(), 5000);
        const korvex::QuietHours before = service->Settings().quiet;
        QElapsedTimer typed;
        typed.start();
        QTest::keyClicks(from, "05");
        QCOMPARE(from->time(), QTime(5, 0));
        QCOMPARE(service->Settings().quiet, before);
        if (leave) {
            Find<QCheckBox>("CheckBox3")->setFocus();
            QCOMPARE(service->Settings().quiet.fromMinute, 5 * 60);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(service->Settings().quiet.fromMinute, 5 * 60, 15000);
            QVERIFY(typed.elapsed() >= TForm7::kQuietTypingPause - 100);
        }
        QTRY_COMPARE_WITH_TIMEOUT(korvex::HistoryStore(StorePath()).Settings().quiet.fromMinute, 5 * 60,
                                  10000);
    }

    void firstRoundAfterAStartAnnouncesNothing() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        service->SetNotifyChoice(Cp("Мария"), korvex::NotifyChoice::InAndOut);
        StopWatch();

        // She came on-line while the program was not running.
        site->setOnline("Мария", "Пишет новую заметку");
        StartWatch();
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        QVERIFY(WaitRounds(1));
        QVERIFY(announced.empty());
        // Later rounds announce again.
        site->setOnline("Мария", std::nullopt);
        ROUNDS_COMPARE(announced.size(), std::size_t(1));
        QCOMPARE(announced.front(), (Announced{"Мария не в сети", ""}));
    }

    // Members added during a slow round wait for it, one at a time, while the window takes input all
    // along. A new member costs its wall; the list, only when the last one is older than a step (here
    // a minute), else its on-line state waits for the next round.
    void addsWaitForTheRoundInProgressAndAskOnlyTheWall() {
        StartWatch(60s);
        site->setDelay(400ms);
        const std::size_t before = site->requests().size();
        Add("Иван");
        QVERIFY(service->RoundRunning());
        Add("Мария");
        Add("Злодей");
        Add("Иван"); // listed already: nothing more
        QTRY_COMPARE_WITH_TIMEOUT(Rows(),
                                  (QStringList{"Иван|в сети|Читает стену пользователя Мария", "Мария||",
                                               "Злодей|аккаунт заблокирован|"}),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(!service->RoundRunning(), 10000);
        std::vector<std::string> asked = site->requests();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
        QCOMPARE(asked, (std::vector<std::string>{"/wall_%C8%E2%E0%ED", "/index.php?cf=html-usersonline",
                                                  "/wall_%CC%E0%F0%E8%FF", "/wall_%C7%EB%EE%E4%E5%E9"}));
        // A nick already listed asks nothing, also once the rows are read back.
        Add("Мария");
        QVERIFY(!service->RoundRunning()); // nothing was even handed to the worker
        QCOMPARE(site->requests().size() - before, asked.size());
    }

    // The program's end cancels a round in progress instead of waiting for the site's answer.
    void closingDuringASlowRoundCancelsIt() {
        StartWatch();
        site->setDelay(20s);
        Add("Мария");
        QVERIFY(service->RoundRunning());
        QTest::qWait(300); // the round is waiting for the site
        QElapsedTimer real;
        real.start();
        StopWatch();
        QVERIFY2(real.elapsed() < 10000, qPrintable(QString::number(real.elapsed())));
        site->setDelay(0ms);
    }

    void unreadableHistoryIsPutAsideAndToldInTheWindow() {
        std::filesystem::create_directories(std::filesystem::path(StorePath()).parent_path());
        std::ofstream(StorePath()) << "this is not a database, only some text that is long enough to be read";
        StartWatch();
        auto *notice = Find<QLabel>("Label6");
        QTRY_VERIFY_WITH_TIMEOUT(notice->text().contains("history.sqlite3.unreadable-"), 10000);
        QVERIFY(!notice->isHidden());
        // And what could be carried over from it: of a text, nothing.
        QVERIFY2(notice->text().contains(
                     QString::fromUtf8("Из повреждённого файла истории ничего не удалось перенести")),
                 qPrintable(notice->text()));
        std::size_t aside = 0;
        for (const auto &entry :
             std::filesystem::directory_iterator(std::filesystem::path(StorePath()).parent_path()))
            aside += entry.path().filename().string().starts_with("history.sqlite3.unreadable-");
        QCOMPARE(aside, std::size_t(1));
        // The fresh store works.
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
    }

    void weekStripShowsTheSelectedMembersWeek() {
        const QDate today = QDate::currentDate();
        const QDate twoDaysAgo = today.addDays(-2);
        const korvex::NickState online{korvex::WatchState::Online, Cp("Пишет новую заметку")};
        const korvex::NickState offline{korvex::WatchState::Offline, {}};
        // Watched from 9 to 13 (Мария) and 19 to 23 (Иван), on-line two hours within.
        WriteHistory(
            "Мария",
            {{Utc(twoDaysAgo, 9), offline}, {Utc(twoDaysAgo, 10), online}, {Utc(twoDaysAgo, 12), offline}},
            Utc(twoDaysAgo, 13));
        WriteHistory(
            "Иван",
            {{Utc(twoDaysAgo, 19), offline}, {Utc(twoDaysAgo, 20), online}, {Utc(twoDaysAgo, 22), offline}},
            Utc(twoDaysAgo, 23));
        StartWatch();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 2, 10000);
        auto *strip = Find<WeekStrip>("PaintBox1");
        // What a cell shows: 'o' on-line, 'u' not observed (hatched), '.' watched and off-line.
        const auto look = [strip](int day, int hour) {
            const QImage image = strip->grab().toImage();
            const QRect cell = strip->CellRect(day, hour).adjusted(2, 2, -2, -2);
            int fill = 0, hatch = 0, white = 0, other = 0;
            for (int y = cell.top(); y <= cell.bottom(); ++y)
                for (int x = cell.left(); x <= cell.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    (c == WeekStrip::FillColour()         ? fill
                     : c == WeekStrip::UnobservedColour() ? hatch
                     : c == QColor(Qt::white)             ? white
                                                          : other)++;
                }
            if (fill > 0 && hatch + white + other == 0)
                return 'o';
            if (hatch > 0 && fill + other == 0)
                return 'u';
            if (white > 0 && fill + hatch + other == 0)
                return '.';
            return '?';
        };
        const auto row = [&look](int day) {
            QString hours;
            for (int hour = 0; hour < 24; ++hour)
                hours += QChar::fromLatin1(look(day, hour));
            return hours;
        };
        SelectRowOf("Мария");
        QCOMPARE(Find<QLabel>("Label4")->text(), TForm7::WeekTitle(QStringLiteral("Мария"), today));
        QTRY_COMPARE_WITH_TIMEOUT(row(4), QStringLiteral("uuuuuuuuu.oo.uuuuuuuuuuu"), 10000);
        // Days never watched are not drawn as off-line.
        for (const int day : {0, 3, 5})
            QCOMPARE(row(day), QString(24, u'u'));

        // Under the strip, what its marks mean.
        QStringList legend;
        for (const QLabel *label : strip->findChildren<QLabel *>())
            if (!label->text().isEmpty())
                legend << label->text();
        QCOMPARE(legend, (QStringList{"в сети", "не в сети", "не наблюдалось"}));
        for (const QLabel *label : strip->findChildren<QLabel *>())
            QVERIFY(label->isVisible());

        // Hovering a cell tells its periods whole; the off-line time is what lies between them.
        const QString weekStart = today.addDays(-6).toString(QStringLiteral("dd.MM"));
        const struct {
            int hour;
            QString text;
        } tips[] = {
            {10, "в сети 10:00–12:00"},
            {11, "в сети 10:00–12:00"},
            {9, "не в сети 09:00–10:00"},
            {12, "не в сети 12:00–13:00"},
            {3, "не наблюдалось " + weekStart + " 00:00–09:00"},
        };
        for (const auto &tip : tips) {
            QToolTip::hideText();
            QHelpEvent hover(QEvent::ToolTip, strip->CellRect(4, tip.hour).center(),
                             strip->mapToGlobal(strip->CellRect(4, tip.hour).center()));
            QApplication::sendEvent(strip, &hover);
            QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
            QCOMPARE(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), tip.text);
        }
        QToolTip::hideText();

        // Hours of today that have not come yet are drawn plain, not as missed.
        const int nextHour = QTime::currentTime().hour() + 1;
        if (nextHour < 24) {
            const QImage image = strip->grab().toImage();
            QCOMPARE(image.pixelColor(strip->CellRect(6, nextHour).center()),
                     WeekStrip::TimeToComeColour(strip->palette()));
        }

        SelectRowOf("Иван");
        QTRY_COMPARE_WITH_TIMEOUT(row(4), QStringLiteral("uuuuuuuuuuuuuuuuuuu.oo.u"), 10000);
    }

    void weekTitleSaysWhichWeek_data() {
        QTest::addColumn<QDate>("lastDay");
        QTest::addColumn<QString>("title");
        const QDate today(2026, 12, 18);
        QTest::addColumn<QDate>("today");
        QTest::newRow("this year") << QDate(2026, 12, 13) << "Когда в сети: Мария, 7–13 декабря" << today;
        QTest::newRow("two months") << QDate(2026, 12, 3) << "Когда в сети: Мария, 27 ноября – 3 декабря"
                                    << today;
        QTest::newRow("last year") << QDate(2025, 12, 19) << "Когда в сети: Мария, 13–19 декабря 2025"
                                   << today;
        QTest::newRow("last year, two months")
            << QDate(2025, 12, 3) << "Когда в сети: Мария, 27 ноября – 3 декабря 2025" << today;
        QTest::newRow("over New Year")
            << QDate(2026, 1, 2) << "Когда в сети: Мария, 27 декабря 2025 – 2 января 2026"
            << QDate(2026, 1, 5);
    }
    void weekTitleSaysWhichWeek() {
        QFETCH(QDate, lastDay);
        QFETCH(QString, title);
        QFETCH(QDate, today);
        QCOMPARE(TForm7::WeekTitle(QStringLiteral("Мария"), lastDay, today), title);
    }

    // At the window's first size the title has a row of its own: a long nick and the longest week
    // form fit whole, and only a window made narrower than the title cuts it, the whole title then in
    // its tooltip.
    void weekTitleIsWholeAtTheFirstSize() {
        const QString nick = QStringLiteral("Анастасия_Владимировна");
        WriteHistory(nick, {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime());
        StartWatch(60s);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 1, 10000);
        SelectRowOf(nick);
        auto *title = Find<QLabel>("Label4");
        const QDate today = QDate::currentDate();
        QCOMPARE(title->text(), TForm7::WeekTitle(nick, today));
        QVERIFY(title->toolTip().isEmpty());
        // The widest week: two months of last year.
        const QString widest = TForm7::WeekTitle(nick, QDate(today.year() - 1, 12, 3), today);
        QVERIFY2(title->fontMetrics().horizontalAdvance(widest) <= title->contentsRect().width(),
                 qPrintable(QStringLiteral("%1 > %2")
                                .arg(title->fontMetrics().horizontalAdvance(widest))
                                .arg(title->contentsRect().width())));
        QTest::mouseClick(Find<QPushButton>("Button6"), Qt::LeftButton);
        QCOMPARE(title->text(),
                 QStringLiteral("Когда обычно в сети: ") + nick + QStringLiteral(", последние 8 недель"));
        QTest::mouseClick(Find<QPushButton>("Button5"), Qt::LeftButton);

        // A nick longer than any window is wide.
        const QString endless(120, QChar(u'Ы'));
        WriteHistory(endless,
                     {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime());
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 2, 10000);
        SelectRowOf(endless);
        QVERIFY(title->text().endsWith(QChar(0x2026)));
        QVERIFY(title->fontMetrics().horizontalAdvance(title->text()) <= title->contentsRect().width());
        QCOMPARE(QTextDocumentFragment::fromHtml(title->toolTip()).toPlainText(),
                 TForm7::WeekTitle(endless, today));
        SelectRowOf(nick);
        QVERIFY(title->toolTip().isEmpty());
    }

    // The faint colours still read, on the desktop's light and dark palettes: the grey of rows whose
    // state is not known (4.5:1 on the table) and the hours not come yet (3:1 beside the grid's
    // white, which is the off-line time).
    void faintColoursReadOnLightAndDark_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::newRow("light") << korvex::ui::LightPalette();
        QPalette dark(QColor(53, 53, 53), QColor(53, 53, 53));
        dark.setColor(QPalette::Base, QColor(42, 42, 42));
        dark.setColor(QPalette::Text, QColor(240, 240, 240));
        dark.setColor(QPalette::WindowText, QColor(240, 240, 240));
        dark.setColor(QPalette::Disabled, QPalette::Text, QColor(110, 110, 110));
        QTest::newRow("dark") << dark;
        QPalette fusion = QApplication::style()->standardPalette();
        QTest::newRow("style") << fusion;
    }
    void faintColoursReadOnLightAndDark() {
        QFETCH(QPalette, palette);
        const QColor stale = TForm7::StaleColour(palette);
        const QColor text = palette.color(QPalette::Text);
        const QColor base = palette.color(QPalette::Base);
        QVERIFY2(korvex::ui::ContrastRatio(stale, base) >= 4.5, qPrintable(stale.name()));
        QVERIFY(stale != text); // still told apart from the rows that are known
        const QColor toCome = WeekStrip::TimeToComeColour(palette);
        QVERIFY2(korvex::ui::ContrastRatio(toCome, Qt::white) >= 3.0, qPrintable(toCome.name()));
    }

    // "◀" and "▶" step a week, not past the first kept row nor past today; "Обычно" shows the usual
    // hours, whose words are also the usual view's description (the week strip keeps its week's).
    void earlierWeeksAndTheUsualHours() {
        const QDate today = QDate::currentDate();
        const QDate nineDaysAgo = today.addDays(-9);
        const korvex::NickState online{korvex::WatchState::Online, Cp("Пишет")};
        WriteHistory("Пётр", {{Utc(nineDaysAgo, 9), online}}, Utc(nineDaysAgo, 13));
        StartWatch();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 1, 10000);
        auto *earlier = Find<QPushButton>("Button3");
        auto *later = Find<QPushButton>("Button4");
        auto *strip = Find<WeekStrip>("PaintBox1");
        QVERIFY(!earlier->isEnabled());
        SelectRowOf("Пётр");
        QTRY_VERIFY_WITH_TIMEOUT(earlier->isEnabled(), 10000);
        QVERIFY(!later->isEnabled());

        QTest::mouseClick(earlier, Qt::LeftButton);
        const QDate lastDay = today.addDays(-7);
        QCOMPARE(Find<QLabel>("Label4")->text(), TForm7::WeekTitle(QStringLiteral("Пётр"), lastDay));
        // Nine days ago is the fifth row of the week that ended a week ago.
        const auto tip = [strip](int day, int hour) {
            QToolTip::hideText();
            const QPoint at = strip->CellRect(day, hour).center();
            QHelpEvent hover(QEvent::ToolTip, at, strip->mapToGlobal(at));
            QApplication::sendEvent(strip, &hover);
            return QToolTip::isVisible() ? QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText()
                                         : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(tip(4, 10), QStringLiteral("в сети 09:00–13:00"), 10000);
        QVERIFY(!earlier->isEnabled()); // the week before holds nothing kept
        QVERIFY(later->isEnabled());
        QTest::mouseClick(later, Qt::LeftButton);
        QCOMPARE(Find<QLabel>("Label4")->text(), TForm7::WeekTitle(QStringLiteral("Пётр"), today));
        QVERIFY(!later->isEnabled());

        // Each view's button shows its view, also when pressed a second time.
        QTest::mouseClick(Find<QPushButton>("Button5"), Qt::LeftButton);
        QVERIFY(strip->isVisible());
        QVERIFY(Find<QPushButton>("Button5")->isChecked());
        QTest::mouseClick(Find<QPushButton>("Button6"), Qt::LeftButton);
        QTest::mouseClick(Find<QPushButton>("Button6"), Qt::LeftButton);
        QVERIFY(Find<QPushButton>("Button6")->isChecked());
        QVERIFY(!Find<QPushButton>("Button5")->isChecked());
        auto *usual = Find<korvex::ui::UsualStrip>("PaintBox2");
        QVERIFY(usual->isVisible());
        QVERIFY(!strip->isVisible());
        QVERIFY(!earlier->isEnabled());
        const char *days[] = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};
        const QString words = QStringLiteral("Обычно в сети: ") +
                              QString::fromUtf8(days[nineDaysAgo.dayOfWeek() - 1]) + " 9–13";
        QTRY_COMPARE_WITH_TIMEOUT(usual->Text(), words, 10000);
        QCOMPARE(Find<QLabel>("UsualLine")->text(), words);
        QCOMPARE(usual->accessibleDescription(), words);
        // Under it, what its shades mean.
        QStringList legend;
        for (const QLabel *label : usual->findChild<QWidget *>("Legend")->findChildren<QLabel *>())
            if (!label->text().isEmpty() && label->isVisible())
                legend << label->text();
        QCOMPARE(legend, (QStringList{"не в сети", "в сети половину времени", "в сети всё время",
                                      "мало наблюдений"}));
        QVERIFY(!strip->accessibleDescription().contains(QStringLiteral("Обычно")));
        // Fully on-line hours are the strip's full colour; hours never observed are hatched.
        const QImage image = usual->grab().toImage();
        QCOMPARE(image.pixelColor(usual->CellRect(nineDaysAgo.dayOfWeek(), 10).center()),
                 WeekStrip::FillColour());
        QTest::mouseClick(Find<QPushButton>("Button5"), Qt::LeftButton);
        QVERIFY(strip->isVisible());
        QVERIFY(!usual->isVisible());
    }

    // "Хранить историю" is kept with the other settings.
    void keepChoiceIsKeptWithTheSettings() {
        StartWatch();
        auto *choice = Find<QComboBox>("ComboBox1");
        QCOMPARE(choice->currentText(), QStringLiteral("1 год"));
        QCOMPARE(choice->count(), 4);
        choice->setCurrentIndex(choice->findText(QStringLiteral("3 месяца")));
        QTRY_COMPARE_WITH_TIMEOUT(korvex::HistoryStore(StorePath()).Settings().keepDays, 90, 10000);
        StopWatch();
        StartWatch();
        QTRY_COMPARE_WITH_TIMEOUT(Find<QComboBox>("ComboBox1")->currentText(), QStringLiteral("3 месяца"),
                                  10000);
    }

    // A narrower "Хранить историю" cuts at once, although the last cut (korvex-cli history's) was a
    // moment ago; the member's last change before the cut stays, as the kept time starts in it.
    void narrowerKeepChoiceCutsAtOnce() {
        const QDateTime now = QDateTime::fromSecsSinceEpoch(clock->Now());
        const korvex::NickState online{korvex::WatchState::Online, Cp("Пишет")};
        const korvex::NickState offline{korvex::WatchState::Offline, {}};
        {
            korvex::HistoryStore store(StorePath());
            store.AddNick(Cp("Мария"), now.addDays(-200).toSecsSinceEpoch());
            const std::pair<int, korvex::NickState> changes[] = {
                {-200, online}, {-199, offline}, {-198, online}, {-10, offline}};
            for (const auto &[days, state] : changes) {
                korvex::RoundResult round;
                round.time = now.addDays(days).toSecsSinceEpoch();
                round.members = store.WatchList();
                round.states.assign(round.members.size(), state);
                store.RecordRound(round, 300);
            }
            store.CutOldHistory(now.toSecsSinceEpoch()); // a year kept: nothing goes, the next cut in a day
            QCOMPARE(store.History(Cp("Мария")).size(), 4u);
        }
        StartWatch(60s);
        auto *choice = Find<QComboBox>("ComboBox1");
        choice->setCurrentIndex(choice->findText(QStringLiteral("1 месяц")));
        QTRY_COMPARE_WITH_TIMEOUT(korvex::HistoryStore(StorePath()).History(Cp("Мария")).size(), 2u, 10000);
        const std::vector<korvex::HistoryRow> kept = korvex::HistoryStore(StorePath()).History(Cp("Мария"));
        QCOMPARE(kept.front().time, now.addDays(-198).toSecsSinceEpoch());
        QCOMPARE(kept.back().time, now.addDays(-10).toSecsSinceEpoch());
    }

    // A start right after a round waits for the interval since that round before asking the site.
    void startAfterARoundWaitsForTheInterval() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(3);
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        StopWatch();
        const korvex::UnixTime last = *korvex::HistoryStore(StorePath()).LastRoundTime();

        StartWatch();
        QCOMPARE(Requests(""), std::size_t(0));
        QVERIFY(WaitRounds(1));
        QCOMPARE(Requests("cf=html-usersonline"), std::size_t(1));
        QVERIFY(*korvex::HistoryStore(StorePath()).LastRoundTime() >= last + 3);
    }

    // Rounds follow the steady clock: a wall clock set back two minutes (libfaketime, its file
    // re-read at every look) moves none of them, nor its being put right again; the status line never
    // shows a round after the clock's now, though the rounds are stored after the latest one.
    void roundsGoOnThroughAClockSetBack() {
        const QByteArray clockFile = qgetenv("FAKETIME_TIMESTAMP_FILE");
        if (clockFile.isEmpty())
            QSKIP("run under libfaketime with FAKETIME_TIMESTAMP_FILE (the watch_window_clock test)");
        const auto setClock = [&clockFile](const char *offset) {
            std::ofstream(clockFile.toStdString(), std::ios::trunc) << offset << "\n";
        };
        setClock("+0");
        realClock = true; // the wall clock libfaketime moves is the system's
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Мария");
        QVERIFY(WaitRounds(1));
        setClock("-120");
        QVERIFY2(WaitRounds(3), "no rounds after the clock was set back");
        QVERIFY2(StatusNotAhead(), qPrintable(Status()));
        setClock("+0");
        QVERIFY2(WaitRounds(2), "no rounds after the clock was put right");
    }

    // A last round ten minutes ahead (a file from a machine whose clock was fast) is taken as long
    // ago: the first round comes at once, and the status line shows no time after now.
    void aLastRoundAheadOfTheClockWaitsForNothing() {
        {
            korvex::HistoryStore store(StorePath());
            store.AddNick(Cp("Мария"), korvex::NowUtc());
            korvex::WatchSettings settings;
            settings.intervalMinutes = 3;
            store.SaveSettings(settings);
            korvex::RoundResult round;
            round.time = korvex::NowUtc() + 600;
            round.members = store.WatchList();
            round.states.assign(round.members.size(), korvex::NickState{korvex::WatchState::Offline, {}});
            store.RecordRound(round, 3);
        }
        StartWatch();
        QVERIFY2(StatusNotAhead(), qPrintable(Status()));
        QVERIFY2(WaitRounds(1), "the first round waited for the stored time");
        QVERIFY(Requests("cf=html-usersonline") >= 1);
        QVERIFY2(StatusNotAhead(), qPrintable(Status()));
        QVERIFY(Status().startsWith("Последняя проверка в "));
    }

    // A change another watcher of the file recorded (korvex-cli watch) is announced and shown, once,
    // without a request of the window's own.
    void changesAnotherWatcherRecordedAreAnnounced() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(60);
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        const std::size_t asked = site->requests().size();

        site->setOnline("Мария", "Пишет новую заметку");
        // The add took its round in the file: a watcher asking every second may take the next one
        // once that second is over.
        QTRY_VERIFY_WITH_TIMEOUT(korvex::NowUtc() > clock->Now(), 5000);
        QProcess cli;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", folder->path());
        cli.setProcessEnvironment(environment);
        cli.start(KORVEX_CLI_PATH, {"--site-host", QString::fromStdString(site->host()), "watch", "--every",
                                    "1", "--rounds", "1", "Мария"});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        QVERIFY2(cli.readAllStandardOutput().contains("\"state\": \"online\""), "the watch saw the change");

        QTRY_COMPARE_WITH_TIMEOUT(announced.size(), std::size_t(1), 15000);
        QCOMPARE(announced.front(), (Announced{"Мария в сети", "Пишет новую заметку"}));
        QCOMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        QVERIFY(Status().startsWith("Последняя проверка в "));
        // The window asked nothing itself: the watch's round is this interval's.
        QCOMPARE(site->requests().size(), asked + 1);

        // Not again after a restart.
        StopWatch();
        StartWatch();
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"}, 10000);
        QCOMPARE(announced.size(), std::size_t(1));
    }

    // With no usable history file the status line says what the store says, nothing is asked, and the
    // open is tried again on the back-off.
    void unusableHistoryFileStopsTheWatching() {
        const std::string plain = (folder->path() + "/plain").toStdString();
        std::ofstream(plain) << "a file where the folder should be\n";
        korvex::ui::WatchService::Options options;
        options.storePath = plain + "/korvex/history.sqlite3";
        options.step = 1s;
        options.clock = clock.get();
        QString refused;
        try {
            korvex::HistoryStore store(options.storePath);
        } catch (const korvex::StoreError &e) {
            refused = QString::fromUtf8(e.what()).simplified();
        }
        QVERIFY(!refused.isEmpty());
        service = std::make_unique<korvex::ui::WatchService>(options);
        form = std::make_unique<TForm7>(*service);
        requestsAtStart = site->requests().size();
        service->Start();
        QTRY_VERIFY_WITH_TIMEOUT(service->Loaded(), 10000);
        Add("Мария"); // no file yet: it is made now
        QTRY_COMPARE_WITH_TIMEOUT(Status(), refused, 10000);
        QCOMPARE(Find<QLabel>("Label6")->text(), Status());
        QTRY_VERIFY_WITH_TIMEOUT(!service->RoundRunning(), 10000);
        Add("Иван");
        QVERIFY(!service->RoundRunning());
        const std::optional<std::chrono::milliseconds> retry = service->NextTryIn();
        QVERIFY(retry.has_value());
        // Tried again, and again refused: still said, still nothing asked.
        QSignalSpy status(service.get(), &korvex::ui::WatchService::StatusChanged);
        clock->Advance(*retry);
        QTRY_VERIFY_WITH_TIMEOUT(!status.isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(service->NextTryIn() > *retry, 10000); // the back-off grew
        QCOMPARE(Status(), refused);
        QCOMPARE(Table()->rowCount(), 0);
        QCOMPARE(Requests(""), std::size_t(0));
    }

    // A window started while another program holds the file's write lock past the busy time-out (a
    // korvex-cli cutting old history) shows the store's words, then takes the list, the settings and
    // the rounds within one back-off of the lock's release.
    void startWhileTheFileIsLockedResumesOnceItIsFree() {
        WriteHistory(QStringLiteral("Мария"),
                     {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime().addSecs(-600));
        {
            korvex::HistoryStore store(StorePath());
            korvex::WatchSettings settings;
            settings.intervalMinutes = 2;
            settings.notify = false;
            store.SaveSettings(settings);
        }
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(StorePath().c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        StartWatch();
        QSignalSpy rounds(service.get(), &korvex::ui::WatchService::RoundFinished);
        QTRY_VERIFY_WITH_TIMEOUT(!Status().isEmpty(), 30000);
        const QString refused = Status();
        QVERIFY(!refused.startsWith("Последняя проверка"));
        QCOMPARE(Table()->rowCount(), 0);
        QVERIFY(Find<QCheckBox>("CheckBox1")->isChecked()); // the defaults meanwhile
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        const std::optional<std::chrono::milliseconds> retry = service->NextTryIn();
        QVERIFY(retry.has_value());
        const auto released = clock->Steady();
        QVERIFY(WaitRounds(1));
        // The try, then the round it schedules at once: each on a tick of the test's clock.
        QVERIFY2(clock->Steady() - released <= *retry + 2 * kTick,
                 qPrintable(QStringLiteral("%1 ms after the release, the retry was due in %2 ms")
                                .arg((clock->Steady() - released).count())
                                .arg(retry->count())));
        QCOMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QCOMPARE(Find<korvex::ui::SpinEdit>("SpinEdit1")->value(), 2);
        QVERIFY(!Find<QCheckBox>("CheckBox1")->isChecked());
        QVERIFY(Status().startsWith("Последняя проверка в "));
        QVERIFY(Find<QLabel>("Label6")->isHidden());
        QCOMPARE(Requests("cf=html-usersonline"), std::size_t(1));
        QVERIFY(std::all_of(rounds.begin(), rounds.end(),
                            [](const QList<QVariant> &args) { return args[0].toBool(); }));
    }

    // After an unclean end (the marker of a process that died with the file open) the whole file is
    // read on the watch thread after the first round, never at the open before it. The marker goes at the
    // open; the file keeps that the check is due until it has run.
    void wholeFileIsCheckedAfterTheFirstRoundOfAnUncleanStart() {
        WriteHistory(QStringLiteral("Мария"),
                     {{QDateTime::currentDateTime().addSecs(-3600), {korvex::WatchState::Offline, {}}}},
                     QDateTime::currentDateTime());
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        QVERIFY(child > 0);
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        const std::string marker = StorePath() + ".open-" + std::to_string(child) + "-0";
        std::ofstream{marker};
        StartWatch();
        QVERIFY(service->NextTryIn() > 1s); // the first round waits for the interval since the last
        QTest::qWait(300);
        QVERIFY2(!std::filesystem::exists(marker), "a dead program's marker is left");
        QVERIFY2(korvex::HistoryStore(StorePath()).uncleanEnd(), "checked before the first round");
        QVERIFY(WaitRounds(1));
        QTRY_VERIFY_WITH_TIMEOUT(!korvex::HistoryStore(StorePath()).uncleanEnd(), 10000);
        QCOMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(Find<QLabel>("Label6")->isHidden()); // sound: nothing put aside
    }

    // An add whose round another watcher of the file has taken fetches the new member's wall alone:
    // two rounds never run on one file at once.
    void addLeavesAClaimedRoundToItsWatcher() {
        korvex::HistoryStore(StorePath()).SaveSettings({});
        StartWatch();
        korvex::HistoryStore other(StorePath());
        QVERIFY(other.ClaimRound(clock->Now(), 3600));
        Add("Иван");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Иван||"}, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!service->RoundRunning(), 10000);
        QCOMPARE(Requests("cf=html-usersonline"), std::size_t(0));
        QCOMPARE(Requests("/wall_"), std::size_t(1));
    }

    // "Убрать" keeps the member's history for a later add; "Убрать вместе с историей" asks first and,
    // answered Да, forgets it too.
    void contextMenuRemovesWithOrWithoutTheHistory_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("historyKept");
        const QStringList asked{"Удалить всю историю Иван?"};
        QTest::newRow("Убрать") << "N1" << true << QStringList() << true << true;
        QTest::newRow("Убрать вместе с историей, Да") << "N2" << true << asked << true << false;
        QTest::newRow("Убрать вместе с историей, Нет") << "N2" << false << asked << false << true;
    }
    void contextMenuRemovesWithOrWithoutTheHistory() {
        QFETCH(QString, action);
        QFETCH(bool, answer);
        QFETCH(QStringList, questions);
        QFETCH(bool, removed);
        QFETCH(bool, historyKept);
        QStringList asked;
        korvex::ui::SetQuestionBoxForTesting([&](const QString &, const QString &text) {
            asked << text;
            return answer;
        });
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1); // the second add's state comes a step later
        Add("Иван");
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Table()->rowCount(), 2, 15000);
        ROUNDS_COMPARE(Rows().last(), QStringLiteral("Мария|не в сети|"));
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto *menu = Find<QMenu>("PopupMenu1");
        QStringList texts;
        for (const QAction *item : menu->actions())
            texts << item->text();
        QCOMPARE(texts, (QStringList{"Убрать", "Убрать вместе с историей"}));
        // The menu opens on the row clicked and acts on it.
        const QList<QTableWidgetItem *> found = Table()->findItems("Иван", Qt::MatchExactly);
        QVERIFY(!found.isEmpty());
        emit Table()->customContextMenuRequested(Table()->visualItemRect(found.front()).center());
        QTRY_VERIFY(menu->isVisible());
        menu->findChild<QAction *>(action)->trigger();
        menu->hide();
        korvex::ui::SetQuestionBoxForTesting(nullptr);
        QCOMPARE(asked, questions);
        if (removed) {
            QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 10000);
        } else {
            // A change would come back through the worker; a round trip through it shows none came.
            QSignalSpy members(service.get(), &korvex::ui::WatchService::MembersChanged);
            service->SetNotify(false);
            QVERIFY(members.wait(10000));
            QCOMPARE(Table()->rowCount(), 2);
        }
        StopWatch();
        QCOMPARE(korvex::HistoryStore(StorePath()).History(Cp("Иван")).empty(), !historyKept);
    }

    // A nick pasted with white space around it is the member, not a second row.
    void addedNickLosesItsWhiteSpace() {
        StartWatch();
        Add(" Мария ");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        Add("Мария  ");
        QSignalSpy members(service.get(), &korvex::ui::WatchService::MembersChanged);
        service->SetNotify(false);
        QVERIFY(members.wait(10000));
        QCOMPARE(Rows(), QStringList{"Мария|не в сети|"});
        Add("   ");
        QVERIFY(!Find<QPushButton>("Button1")->isEnabled());
    }

    // With the site gone the rows stop showing the last states within two intervals and a little,
    // the tray says since when and why; the next good round brings the states back and, as nothing
    // changed meanwhile, announces nothing.
    void statesOfAGapReadNoData() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Иван");
        Add("Мария");
        ROUNDS_COMPARE(Rows(),
                       (QStringList{"Иван|в сети|Читает стену пользователя Мария", "Мария|не в сети|"}));
        QVERIFY(WaitRounds(1));
        QCOMPARE(service->TrayText(), QStringLiteral("В сети: Иван"));
        // The tray's dot: someone on-line the user is told of.
        QVERIFY(service->AnyoneToldOnline());
        service->SetNotifyChoice(Cp("Иван"), korvex::NotifyChoice::None);
        QVERIFY(!service->AnyoneToldOnline());
        service->SetNotifyChoice(Cp("Иван"), korvex::NotifyChoice::InOnly);
        QVERIFY(service->AnyoneToldOnline());
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        QVERIFY(WaitRounds(1, false));
        const QRegularExpression noData("^нет данных с (\\d\\d:\\d\\d)$");
        // Two intervals of a second and the grace of ten, with a margin for a busy machine.
        ROUNDS_VERIFY(noData.match(Table()->item(0, 1)->text()).hasMatch());
        const QString since = noData.match(Table()->item(0, 1)->text()).captured(1);
        QCOMPARE(Rows(),
                 (QStringList{"Иван|нет данных с " + since + "|", "Мария|нет данных с " + since + "|"}));
        QVERIFY(service->StaleSince());
        QCOMPARE(Table()->item(0, 1)->foreground().color(), TForm7::StaleColour(Table()->palette()));
        QVERIFY(!service->AnyoneToldOnline()); // not known now
        QCOMPARE(QDateTime::fromSecsSinceEpoch(*service->StaleSince()).toString("HH:mm"), since);
        QVERIFY2(service->TrayText().startsWith("Наблюдение прервано с " + since +
                                                "\nОшибка проверки: Socket Error # 10061"),
                 qPrintable(service->TrayText()));

        korvex::SetAddressesForTesting(SiteAt(site->host()));
        // After the back-off of the failures so far.
        ROUNDS_COMPARE(Rows(),
                       (QStringList{"Иван|в сети|Читает стену пользователя Мария", "Мария|не в сети|"}));
        QVERIFY(!service->StaleSince());
        QCOMPARE(service->TrayText(), QStringLiteral("В сети: Иван"));
        QCOMPARE(announced, std::vector<Announced>{});
    }

    // The rows turn to "нет данных" within two intervals and the grace after the last good round, on
    // time, not at the next failed round's back-off.
    void statesTurnStaleOnTime() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(5);
        Add("Мария");
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(WaitRounds(1));
        const korvex::UnixTime lastGood = clock->Now();
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        ROUNDS_VERIFY(Table()->item(0, 1)->text().startsWith(QStringLiteral("нет данных с ")));
        // Stored times are whole seconds: a second's margin, and a tick of the test's own.
        QVERIFY2(clock->Now() - lastGood <= 2 * 5 + korvex::kStaleGraceSeconds + 1,
                 qPrintable(QString::number(clock->Now() - lastGood)));
    }

    // A time of today is its clock; of another day, with the date.
    void sinceTextNamesAnotherDay_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("text");
        const QDate day(2026, 12, 18);
        QTest::newRow("today") << Utc(day, 3, 55) << Utc(day, 4, 30) << "03:55";
        QTest::newRow("yesterday") << Utc(day.addDays(-1), 23, 59) << Utc(day, 0, 1) << "17.12 23:59";
        QTest::newRow("days before") << Utc(day.addDays(-3), 3, 55) << Utc(day, 4, 30) << "15.12 03:55";
    }
    void sinceTextNamesAnotherDay() {
        QFETCH(QDateTime, time);
        QFETCH(QDateTime, now);
        QFETCH(QString, text);
        QCOMPARE(korvex::ui::SinceText(time.toSecsSinceEpoch(), now.toSecsSinceEpoch()), text);
    }

    // "Проверить сейчас" waits for nothing once the shortest interval has passed since the last round:
    // a minute on the real site, a second on a local one.
    void checkNowWaitsForTheShortestInterval_data() {
        QTest::addColumn<int>("sinceMs"); // -1: no round yet
        QTest::addColumn<bool>("local");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("no round yet") << -1 << false << 0;
        QTest::newRow("real site, just now") << 0 << false << 60000;
        QTest::newRow("real site, 30 s ago") << 30000 << false << 30000;
        QTest::newRow("real site, 59.5 s ago") << 59500 << false << 500;
        QTest::newRow("real site, a minute ago") << 60000 << false << 0;
        QTest::newRow("real site, an hour ago") << 3600000 << false << 0;
        QTest::newRow("local site, 0.4 s ago") << 400 << true << 600;
        QTest::newRow("local site, 2 s ago") << 2000 << true << 0;
    }
    void checkNowWaitsForTheShortestInterval() {
        QFETCH(int, sinceMs);
        QFETCH(bool, local);
        QFETCH(int, waitMs);
        const std::optional<std::chrono::milliseconds> since =
            sinceMs < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(sinceMs));
        QCOMPARE(korvex::ui::CheckNowWait(since, local).count(), waitMs);
    }

    // The button runs a round at once, long before the interval (here an hour) and past the back-off
    // of failures.
    void checkNowRunsTheNextRoundAtOnce() {
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(60);
        auto *button = Find<QPushButton>("Button7");
        QVERIFY(!button->isEnabled()); // no one to check
        Add("Мария");
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(button->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!service->RoundRunning(), 10000);
        QVERIFY(service->NextTryIn() > 50s);
        site->setOnline("Мария", "Пишет");
        const auto asked = clock->Steady();
        QTest::mouseClick(button, Qt::LeftButton);
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет"});
        QVERIFY(clock->Steady() - asked <= 2s);
        QVERIFY(service->NextTryIn() > 50s); // and then the interval again

        // Failing rounds back off; the button does not wait for that either.
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(WaitRounds(1, false));
        QVERIFY(service->NextTryIn() > 100s);
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        site->setOnline("Мария", std::nullopt);
        const auto again = clock->Steady();
        QTest::mouseClick(button, Qt::LeftButton);
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|не в сети|"});
        QVERIFY(clock->Steady() - again <= 2s);
    }

    // Only the Internet reachable again or a wake from sleep is news; a local network, a connecting
    // one or going to sleep is not.
    void outageListenerHearsOnlyTheReturn_data() {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<uint>("value");
        QTest::addColumn<int>("backs");
        QTest::newRow("connected-global") << "state" << 70u << 1;
        QTest::newRow("connected-site") << "state" << 60u << 0;
        QTest::newRow("connecting") << "state" << 40u << 0;
        QTest::newRow("asleep") << "state" << 10u << 0;
        QTest::newRow("woken") << "sleep" << 0u << 1;
        QTest::newRow("going to sleep") << "sleep" << 1u << 0;
    }
    void outageListenerHearsOnlyTheReturn() {
        QFETCH(QString, signal);
        QFETCH(uint, value);
        QFETCH(int, backs);
        SystemNews news;
        QVERIFY(news.Ready());
        korvex::ui::OutageListener listener;
        listener.Listen();
        QSignalSpy back(&listener, &korvex::ui::OutageListener::Back);
        QVERIFY(signal == "state" ? news.NetworkState(value) : news.Sleep(value != 0));
        QVERIFY(Delivered());
        QCOMPARE(back.size(), backs);
    }

    // The network or the system back while rounds fail: the next round comes within seconds, not
    // after the back-off (here two intervals of 30 s).
    void networkBackBringsTheNextRoundSoon() {
        SystemNews news;
        QVERIFY(news.Ready());
        korvex::SetAddressesForTesting(SiteAt("korvex.localhost:" + std::to_string(ClosedPort())));
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(30);
        Add("Иван");
        QVERIFY(WaitRounds(1, false));
        QVERIFY(service->NextTryIn() > 30s);
        // Connected to the local network only: the Internet is not back, so the back-off holds.
        QVERIFY(news.NetworkState(60));
        QVERIFY(news.Sleep(true));
        QVERIFY(Delivered());
        QVERIFY(service->NextTryIn() > 30s);
        QVERIFY(news.NetworkState(70));
        QVERIFY(Delivered());
        QVERIFY(service->NextTryIn() <= korvex::ui::WatchService::kBackSoon);
        const auto signalled = clock->Steady();
        QVERIFY(WaitRounds(1, false));
        QVERIFY(clock->Steady() - signalled <= korvex::ui::WatchService::kBackSoon + kTick);
        // With no failure there is nothing to hurry: the interval holds.
        korvex::SetAddressesForTesting(SiteAt(site->host()));
        service->NetworkBack();
        QVERIFY(WaitRounds(1));
        service->NetworkBack();
        QVERIFY(NoRoundFor(25s));
    }

    // A round that hangs says so in the status line after ten seconds, second by second; the network
    // coming back meanwhile gives it up and brings a new one within seconds (not after the site's
    // minute, which it would wait for otherwise).
    void hangingRoundIsToldAndRenewedWhenTheNetworkComesBack() {
        SystemNews news;
        QVERIFY(news.Ready());
        StartWatch();
        Find<korvex::ui::SpinEdit>("SpinEdit1")->setValue(1);
        Add("Мария");
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), QStringList{"Мария|не в сети|"}, 15000);
        site->setDelay(60s);
        QSignalSpy finished(service.get(), &korvex::ui::WatchService::RoundFinished);
        QVERIFY(Until([this] { return service->RoundRunning(); }));
        QTest::qWait(100); // the request is at the site
        const QString before = Status();
        clock->Advance(9500ms);
        QCOMPARE(Status(), before);
        clock->Advance(2500ms);
        QCOMPARE(Status(), QStringLiteral("Проверка… нет ответа 12 с"));
        clock->Advance(1000ms);
        QCOMPARE(Status(), QStringLiteral("Проверка… нет ответа 13 с"));

        site->setDelay(0ms);
        site->setOnline("Мария", "Пишет новую заметку");
        QElapsedTimer real;
        real.start();
        QVERIFY(news.NetworkState(70));
        QVERIFY(Delivered());
        const auto signalled = clock->Steady();
        ROUNDS_COMPARE(Rows(), QStringList{"Мария|в сети|Пишет новую заметку"});
        QVERIFY(clock->Steady() - signalled <= korvex::ui::WatchService::kBackSoon);
        QVERIFY2(real.elapsed() < 30000, qPrintable(QString::number(real.elapsed())));
        QVERIFY(Status().startsWith("Последняя проверка в "));
        // The hung round was given up, not counted as failed.
        QVERIFY(std::none_of(finished.begin(), finished.end(),
                             [](const QList<QVariant> &args) { return !args[0].toBool(); }));
    }

    // The tray's mark: the icon with a green dot in its corner at each size asked for, the icon
    // itself elsewhere; and only for a member the user is told of.
    void onlineDotIsDrawnAtEverySize() {
        QPixmap base(64, 64);
        base.fill(QColor(0, 0, 255));
        const QIcon marked = korvex::ui::WithOnlineDot(QIcon(base));
        for (const int size : {16, 22, 24, 32, 48}) {
            const QImage image = marked.pixmap(QSize(size, size)).toImage();
            QCOMPARE(image.size(), QSize(size, size));
            const QColor corner = image.pixelColor(size - 1 - size / 6, size - 1 - size / 6);
            QVERIFY2(corner.green() > 150 && corner.blue() < 120, qPrintable(QString::number(size)));
            QCOMPARE(image.pixelColor(2, 2), QColor(0, 0, 255));
        }
    }

    void trayToolTipNamesWhoIsOnline() {
        const auto view = [](const char *nick, std::optional<korvex::WatchState> state) {
            korvex::MemberView member;
            member.member.nick = Cp(QString::fromUtf8(nick));
            if (state)
                member.state = korvex::NickState{*state, {}};
            return member;
        };
        using korvex::ui::OnlineSummary;
        using S = korvex::WatchState;
        QCOMPARE(OnlineSummary({}), QString());
        QCOMPARE(OnlineSummary({view("Мария", S::Offline), view("Иван", std::nullopt)}),
                 QStringLiteral("Никто из списка не в сети"));
        QCOMPARE(
            OnlineSummary({view("Мария", S::Online), view("Злодей", S::Blocked), view("Иван", S::Online)}),
            QStringLiteral("В сети: Мария, Иван"));
    }

    // Seconds a step are for a local site only: the real site is never asked more than once a minute.
    void stepsInSecondsOnlyForALocalSite_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("seconds");
        QTest::addColumn<int>("step");
        QTest::newRow("local site") << "korvex.localhost:18000" << QByteArray("2") << 2;
        QTest::newRow("localhost") << "localhost:18000" << QByteArray("1") << 1;
        QTest::newRow("real site") << "korvex.ru" << QByteArray("1") << 60;
        QTest::newRow("look-alike") << "korvex.localhost.example" << QByteArray("1") << 60;
        QTest::newRow("not a number") << "korvex.localhost:18000" << QByteArray("x") << 60;
        QTest::newRow("unset") << "korvex.localhost:18000" << QByteArray() << 60;
    }
    void stepsInSecondsOnlyForALocalSite() {
        QFETCH(QString, host);
        QFETCH(QByteArray, seconds);
        QFETCH(int, step);
        korvex::SetAddressesForTesting(SiteAt(host.toStdString()));
        if (seconds.isNull())
            qunsetenv("KORVEX_WATCH_STEP_SECONDS");
        else
            qputenv("KORVEX_WATCH_STEP_SECONDS", seconds);
        const auto options = korvex::ui::WatchService::ProgramOptions();
        qunsetenv("KORVEX_WATCH_STEP_SECONDS");
        QCOMPARE(options.step.count(), step);
        QVERIFY(options.storePath.empty()); // the user's own history file
    }

    void spansCutPeriodsIntoDays_data() {
        QTest::addColumn<std::vector<WatchPeriod>>("periods");
        QTest::addColumn<std::vector<WeekStrip::Span>>("spans");
        const QDate last(2026, 12, 16);
        QTest::newRow("within a day")
            << std::vector<WatchPeriod>{Online(Utc(last.addDays(-2), 10), Utc(last.addDays(-2), 12))}
            << std::vector<WeekStrip::Span>{{4, 10 / 24.0, 12 / 24.0}};
        QTest::newRow("over midnight")
            << std::vector<WatchPeriod>{Online(Utc(last.addDays(-3), 23), Utc(last.addDays(-2), 1))}
            << std::vector<WeekStrip::Span>{{3, 23 / 24.0, 1.0}, {4, 0.0, 1 / 24.0}};
        QTest::newRow("begun before the week")
            << std::vector<WatchPeriod>{Online(Utc(last.addDays(-10), 8), Utc(last.addDays(-6), 6))}
            << std::vector<WeekStrip::Span>{{0, 0.0, 0.25}};
        QTest::newRow("up to the end of the last day")
            << std::vector<WatchPeriod>{Online(Utc(last, 18), Utc(last.addDays(2), 0))}
            << std::vector<WeekStrip::Span>{{6, 0.75, 1.0}};
        QTest::newRow("outside the week")
            << std::vector<WatchPeriod>{Online(Utc(last.addDays(-9), 8), Utc(last.addDays(-8), 6)),
                                        Online(Utc(last.addDays(1), 8), Utc(last.addDays(1), 9))}
            << std::vector<WeekStrip::Span>{};
        QTest::newRow("empty") << std::vector<WatchPeriod>{Online(Utc(last, 8), Utc(last, 8))}
                               << std::vector<WeekStrip::Span>{};
    }
    void spansCutPeriodsIntoDays() {
        QFETCH(std::vector<WatchPeriod>, periods);
        QFETCH(std::vector<WeekStrip::Span>, spans);
        QVERIFY(WeekStrip::Spans(periods, QDate(2026, 12, 16)) == spans);
    }
};

int main(int argc, char *argv[]) {
    // A system bus of the test's own, there before Qt first looks for it: the network's and the
    // system's news come on it.
    korvex::testbus::PrivateBus bus;
    if (bus.address().empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(bus.address()));
    QApplication app(argc, argv);
    WatchWindowTest test;
    // KORVEX_TEST_SKIP names cases another ctest entry runs, so the slow ones run beside the rest.
    QStringList arguments = app.arguments();
    if (const QByteArray skip = qgetenv("KORVEX_TEST_SKIP"); !skip.isEmpty() && arguments.size() == 1) {
        const QStringList skipped = QString::fromLatin1(skip).split(u',');
        const QMetaObject *meta = test.metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            const QString name = QString::fromLatin1(method.name());
            if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private &&
                method.parameterCount() == 0 && !name.endsWith("_data") && !skipped.contains(name) &&
                !QStringList{"initTestCase", "cleanupTestCase", "init", "cleanup"}.contains(name))
                arguments << name;
        }
    }
    return QTest::qExec(&test, arguments);
}
#include "watch_window_test.moc"
