/*
 * Turns stored presence changes into Announcement signals, or, during quiet hours, keeps them back
 * for one summary. Announce runs every change through presence_ first, even when nothing will be
 * told, and only then checks the master switch, the member's choice and the quiet hours.
 * CheckQuiet runs after each kept change, after a change of quiet hours and from quietTimer_. It
 * either re-arms the timer for the end of the quiet hours or empties kept_ into a summary.
 */
#include "ui/watch/watch_announcer.h"

#include "ui/cp1251_text.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <utility>

namespace korvex::ui {

WatchAnnouncer::WatchAnnouncer(WatchClock &clock, QObject *parent)
    : QObject(parent), clock_(clock), quietTimer_(clock.MakeTimer(this, [this] { CheckQuiet(); })) {}

WatchAnnouncer::~WatchAnnouncer() = default;

void WatchAnnouncer::SetSettings(const WatchSettings &settings) {
    notify_ = settings.notify;
    if (settings.quiet == quiet_)
        return;
    quiet_ = settings.quiet;
    CheckQuiet();
}

void WatchAnnouncer::Announce(const std::vector<StoredChange> &changes,
                              const std::vector<MemberView> &members) {
    for (const StoredChange &change : changes) {
        // The file knows the states of before this run.
        if (change.before)
            presence_.Assume(change.nick, *change.before);
        const PresenceChange presence = presence_.Observe(change.nick, change.row.state);
        if (!notify_ || presence == PresenceChange::None)
            continue;
        const auto member = std::find_if(members.begin(), members.end(), [&change](const MemberView &view) {
            return view.member.nick == change.nick;
        });
        if (member == members.end() || member->notify == NotifyChoice::None)
            continue;
        // Changes are kept before NotifyFor filters them, so a member told only of arrivals still
        // has whole visits summarised.
        if (IsQuiet(quiet_, clock_.Now())) {
            // Both directions, so the summary tells a visit as one, whatever is told one by one.
            kept_.push_back({change.nick, change.row.time, presence, member->notify});
            CheckQuiet();
            continue;
        }
        if (!NotifyFor(member->notify, presence))
            continue;
        const QString nick = FromCp1251(change.nick);
        // When the round saw it: a notification may be read long after it came.
        const QString when =
            QDateTime::fromSecsSinceEpoch(change.row.time).toLocalTime().toString(QStringLiteral("HH:mm"));
        const QString activity = FromCp1251(change.row.state.activity);
        if (presence == PresenceChange::CameOnline)
            emit Announcement(nick + QStringLiteral(" в сети"),
                              activity.isEmpty() ? when : when + QStringLiteral(" · ") + activity,
                              change.nick);
        else
            emit Announcement(nick + QStringLiteral(" не в сети"), when, change.nick);
    }
}

void WatchAnnouncer::CheckQuiet() {
    if (kept_.empty())
        return;
    const UnixTime now = clock_.Now();
    if (IsQuiet(quiet_, now)) {
        // The wait is never under 1 s, so a quiet end at or before now still waits a second and
        // checks again.
        quietTimer_->Start(std::chrono::seconds(std::max<UnixTime>(QuietEnd(quiet_, now) - now, 1)));
        return;
    }
    quietTimer_->Stop();
    // exchange empties kept_ before the summary is built, so kept changes are dropped even when
    // notify_ is off and are never told twice.
    const std::string summary = QuietSummary(std::exchange(kept_, {}));
    if (notify_ && !summary.empty())
        emit Announcement(QString::fromUtf8(kQuietSummaryTitle), QString::fromStdString(summary), PageText());
}

} // namespace korvex::ui
