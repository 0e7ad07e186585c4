#include "station/Spool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include "station/Backends.h"
#include "station/Conninfo.h"

namespace kavel::station {
namespace {

using TSqlite = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// "the spool PATH cannot be written: SQLite's words (the system's error)"; err: the system's
// error as the failed call left it, when what came after may have changed it (0: as db says).
TStationStatus SpoolFailed(const std::string& spool, const std::string& what, sqlite3* db, int err = 0) {
  std::string why = db ? sqlite3_errmsg(db) : "out of memory";
  if (err == 0 && db) err = sqlite3_system_errno(db);
  if (err != 0) why.append(" (").append(std::strerror(err)).append(")");
  return TStationStatus::Make(ssFailed, "the spool " + spool + " " + what + ": " + why);
}

// Opens the spool, made when create and missing, its table with it; every commit synced.
TStationStatus OpenSpool(const std::string& spool, bool create, TSqlite& db) {
  sqlite3* opened = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(spool.c_str(), &opened, flags, nullptr);
  db.reset(opened);
  if (rc != SQLITE_OK) return SpoolFailed(spool, "cannot be opened", opened);
  sqlite3_busy_timeout(opened, kBusyMs);
  if (sqlite3_exec(opened,
                   "PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS kavel_spool (server TEXT NOT NULL, "
                   "id BIGINT NOT NULL, row TEXT NOT NULL, PRIMARY KEY (server, id))",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    return SpoolFailed(spool, "cannot be written", opened);
  return TStationStatus::Done();
}

// Runs sql with its text parameters ($1 ...); the rows' columns into rows when given. On a
// failure, the system's error it met (before the statement's end may change it) into err.
bool Run(sqlite3* db, const char* sql, const std::vector<std::string>& params,
         std::vector<std::vector<std::string>>* rows = nullptr, int* err = nullptr) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) != SQLITE_OK) return false;
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared, &sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(prepared, static_cast<int>(i + 1), params[i].c_str(), static_cast<int>(params[i].size()),
                      SQLITE_TRANSIENT);
  int step;
  while ((step = sqlite3_step(prepared)) == SQLITE_ROW) {
    if (!rows) continue;
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(prepared); ++c) {
      const unsigned char* text = sqlite3_column_text(prepared, c);
      const int size = sqlite3_column_bytes(prepared, c);
      row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : "");
    }
    rows->push_back(std::move(row));
  }
  if (step != SQLITE_DONE && err) *err = sqlite3_system_errno(db);
  return step == SQLITE_DONE;
}


// The row's values in one text, byte for byte: "-" for a null, else its length, ":" and the
// value, one after the other.
std::string Packed(const TValues& values) {
  std::string text;
  for (const auto& v : values) text.append(v ? std::to_string(v->size()) + ":" + *v : "-");
  return text;
}

// Nothing when the text is no packed row.
std::optional<TValues> Unpacked(const std::string& text) {
  TValues values;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '-') {
      values.emplace_back(std::nullopt);
      ++at;
      continue;
    }
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon == at || colon - at > 9 ||
        text.find_first_not_of("0123456789", at) != colon)
      return std::nullopt;
    const std::size_t size = std::stoul(text.substr(at, colon - at));
    if (size > text.size() - colon - 1) return std::nullopt;
    values.emplace_back(text.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace

std::string ServerKey(const std::string& server) {
  std::string key = Masked(server, server);
  const std::pair<std::regex, const char*> masks[] = {
      {std::regex(R"(:\*\*\*@)"), "@"},                                   // postgresql://user:***@host
      {std::regex(R"(\?(ssl)?password=\*\*\*&?)"), "?"},                 // ?password=***&...
      {std::regex(R"(&(ssl)?password=\*\*\*)"), ""},                      // ...&password=***
      {std::regex(R"((^|\s+)(ssl)?password\s*=\s*\*\*\*)"), ""},        // key/value: password=***
  };
  for (const auto& [mask, by] : masks) key = std::regex_replace(key, mask, by);
  if (!key.empty() && key.back() == '?') key.pop_back();
  return key;
}

std::string DefaultSpoolPath() {
  const std::string db = DefaultStationDbPath();
  return db.empty() ? db : db.substr(0, db.rfind('/') + 1) + "spool.db";
}

TStationStatus SpoolRow(const std::string& spool, const std::string& server, const TRunRow& row) {
  if (spool.empty()) return TStationStatus::Make(ssFailed, "there is no spool: no home folder");
  if (TStationStatus made = MakeDefaultStationDbFolder(spool, "the spool"); !made.Ok()) return made;
  // A FIFO or a device under its name would block the first read, or take the row nowhere.
  struct stat st {};
  if (stat(spool.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return TStationStatus::Make(ssFailed, "the spool " + spool + " cannot be opened: " +
                                              (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
  }
  TSqlite db(nullptr, &sqlite3_close_v2);
  if (TStationStatus opened = OpenSpool(spool, true, db); !opened.Ok()) return opened;
  int err = 0;
  if (!Run(db.get(), "INSERT OR REPLACE INTO kavel_spool (server, id, row) VALUES ($1, $2, $3)",
           {ServerKey(server), std::to_string(row.id), Packed(RowAsValues(row))}, nullptr, &err))
    return SpoolFailed(spool, "cannot be written", db.get(), err);
  return TStationStatus::Done();
}

TStationStatus FlushSpool(const std::string& spool, const std::string& server, TStationDb& db, TFlushed& flushed) {
  flushed = {};
  struct stat st {};
  if (spool.empty() || stat(spool.c_str(), &st) != 0) return TStationStatus::Done();
  TSqlite file(nullptr, &sqlite3_close_v2);
  if (TStationStatus opened = OpenSpool(spool, false, file); !opened.Ok()) return opened;
  const std::string shown = ServerKey(server);
  std::vector<std::vector<std::string>> waiting;
  if (!Run(file.get(), "SELECT id, row FROM kavel_spool WHERE server = $1 ORDER BY id", {shown}, &waiting))
    return SpoolFailed(spool, "cannot be read", file.get());
  flushed.left = static_cast<int>(waiting.size());
  // Each row on its own: one the server cannot take (its row is not there) leaves the others
  // free to go; a server that has gone fails the rest at once.
  TStationStatus first = TStationStatus::Done();
  for (const auto& w : waiting) {
    const std::optional<TValues> row = Unpacked(w[1]);
    if (!row) continue;  // not ours to read: it waits, counted as waiting
    // A second process that sends the same row finds it finished and changes nothing; both
    // then remove it.
    if (TStationStatus sent = db.FinishOnce(RowFromValues(*row)); !sent.Ok()) {
      if (first.Ok()) first = sent;
      continue;
    }
    if (!Run(file.get(), "DELETE FROM kavel_spool WHERE server = $1 AND id = $2", {shown, w[0]}))
      return SpoolFailed(spool, "cannot be written", file.get());
    // Counted by the process that removed it: a flush that ran meanwhile may have sent and
    // removed it already.
    if (sqlite3_changes(file.get()) > 0) ++flushed.sent;
    --flushed.left;
  }
  return first;
}

}  // namespace kavel::station
