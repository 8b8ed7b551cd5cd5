#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace korvex {
class StoreError;
}

namespace korvex::store {

/// The history file's life: its folder and rights, the open with its upgrade to this build's schema,
/// WAL mode, the marker of an open file, and a file found unreadable put aside for a fresh one.
class HistoryFile {
  public:
    static std::string DefaultPath();
    static int SchemaVersion();

    /// Opens path as HistoryStore's constructor tells; throws StoreError when no usable file can be had.
    explicit HistoryFile(const std::string &path);
    ~HistoryFile();
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    /// The connection; another one after the file was put aside.
    sqlite3 *db() const { return db_; }
    const std::string &path() const { return path_; }
    const std::optional<std::string> &setAsidePath() const { return setAside_; }
    bool uncleanEnd() const { return checkDue_; }
    bool CheckWhole();
    bool SetAsideIfUnreadable(const StoreError &error);

    /// What the user is to be told once, in their words, since the last call: how much of a damaged
    /// file was carried into the fresh one, how much room the one-time conversion of an old file needs.
    std::vector<std::string> TakeNotices();
    /// Another running program has the file open (its marker is beside the file).
    bool OthersHaveItOpen() const;

    /// Every busy wait of this process's connections ends at once from now on, failing as busy: the
    /// program is on its way out.
    static void GiveUpWaiting();
    /// Removes the markers of every file this process has open, for an exit that runs no destructor.
    static void RemoveMarkersBeforeExit();

    /// Told, on the opening thread, when an open begins converting an old file (its schema steps or
    /// its one VACUUM), with no time spent, then about every quarter of a second while SQLite works on
    /// it, with the time spent so far. One for the process; nothing is told when none is set.
    using ConversionProgress = void (*)(std::chrono::milliseconds spent);
    static void SetConversionProgress(ConversionProgress progress);

  private:
    /// Calls each(name, pid) for every marker of an open file beside this one.
    template <typename Each> void ForEachMarker(Each each) const;
    bool TryOpen(int folder, std::string &why);
    void UseWal();
    bool SchemaIsEmpty();
    bool Upgrade(std::string &why);
    /// Makes removed rows give their space back (auto_vacuum = INCREMENTAL) and gives the file its page
    /// size, converting it once.
    void UseFileLayout();
    void MakeRoomAtMembersEnds();
    int UserVersion();
    void PutAside(const std::string &why);
    void Close();
    void MarkOpen();
    void StartAfresh(const std::string &why);
    /// Carries what the file put aside at aside still gives into the fresh one.
    void Salvage(const std::string &aside);

    std::string path_;
    // The file's folder, held: the file and all beside it are reached through this descriptor.
    int folder_ = -1;
    std::string marker_;        // name beside the file while this object has it open
    bool checkDue_ = false;     // a program ended without closing the file: CheckWhole is due
    bool foundDamaged_ = false; // the last TryOpen found the file corrupt or not a database
    std::vector<std::string> notices_;
    std::optional<std::string> setAside_;
    sqlite3 *db_ = nullptr;
};

} // namespace korvex::store
