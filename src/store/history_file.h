#pragma once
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
    bool uncleanEnd() const { return !staleMarkers_.empty(); }
    bool CheckWhole();
    bool SetAsideIfUnreadable(const StoreError &error);

  private:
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

    std::string path_;
    // The file's folder, held: the file and all beside it are reached through this descriptor.
    int folder_ = -1;
    std::string marker_;                    // name beside the file while this object has it open
    std::vector<std::string> staleMarkers_; // names left by programs that ended without closing
    std::optional<std::string> setAside_;
    sqlite3 *db_ = nullptr;
};

} // namespace korvex::store
