#include "history_store.h"

#include <sqlite3.h>

namespace korvex {

std::string HistoryStore::DefaultPath() {
    throw StoreError("not built yet");
}
HistoryStore::HistoryStore(const std::string &path) : path_(path) {
    throw StoreError("not built yet");
}
HistoryStore::~HistoryStore() {
    close();
}
int HistoryStore::SchemaVersion() {
    return 1;
}
std::vector<WatchedMember> HistoryStore::WatchList() {
    throw StoreError("not built yet");
}
bool HistoryStore::AddNick(const PageText &, UnixTime) {
    throw StoreError("not built yet");
}
bool HistoryStore::RemoveNick(const PageText &) {
    throw StoreError("not built yet");
}
WatchSettings HistoryStore::Settings() {
    throw StoreError("not built yet");
}
void HistoryStore::SaveSettings(const WatchSettings &) {
    throw StoreError("not built yet");
}
void HistoryStore::RecordRound(const RoundResult &) {
    throw StoreError("not built yet");
}
std::map<PageText, NickState> HistoryStore::LatestStates() {
    throw StoreError("not built yet");
}
std::vector<MemberView> HistoryStore::Members() {
    throw StoreError("not built yet");
}
std::vector<HistoryRow> HistoryStore::History(const PageText &, UnixTime, UnixTime) {
    throw StoreError("not built yet");
}
std::vector<HistoryRow> HistoryStore::History(const PageText &) {
    throw StoreError("not built yet");
}
void HistoryStore::openChecked() {}
void HistoryStore::close() {
    if (db_ != nullptr)
        sqlite3_close_v2(db_);
    db_ = nullptr;
}

} // namespace korvex
