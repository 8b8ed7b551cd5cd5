#pragma once
// What the user is told of the stored changes: the announcement texts, each member's choice and the
// master switch, and the quiet hours, during which changes are kept back for one summary at their end.
#include "core/quiet_hours.h"
#include "store/history_store.h"
#include "ui/watch/watch_clock.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace korvex::ui {

class WatchAnnouncer final : public QObject {
    Q_OBJECT
  public:
    explicit WatchAnnouncer(WatchClock &clock, QObject *parent = nullptr);
    ~WatchAnnouncer() override;

    /// The master switch and the quiet hours; quiet hours switched off or moved may end them now.
    void SetSettings(const WatchSettings &settings);

    /// Tells of changes, judged against the last state observed (also while nothing is told) and by
    /// the choices of members as listed.
    void Announce(const std::vector<StoredChange> &changes, const std::vector<MemberView> &members);

  signals:
    /// "Мария в сети", "14:32 · Играет в викторину"; or the quiet hours' summary with no body and no nick.
    void Announcement(const QString &summary, const QString &body, const korvex::PageText &nick);

  private:
    /// Tells what the quiet hours kept back once they are over; else waits for their end.
    void CheckQuiet();

    WatchClock &clock_;
    bool notify_ = true;
    QuietHours quiet_;
    ObservedPresence presence_;
    std::vector<QuietChange> kept_; // changes not told during the quiet hours
    std::unique_ptr<WatchTimer> quietTimer_;
};

} // namespace korvex::ui
