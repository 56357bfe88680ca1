/*
 * Lays out one test's settings file and SQLite main database on disk, and reads the database's
 * rows back. The constructor makes the data folder and points the settings at it; CreateDatabase
 * then makes the table and fills it, and Rows reads it. Each call opens its own connection and
 * statement, which the Closer deleter releases when the call ends, so no handle lives between
 * calls.
 */
#include "tests/support/MainDatabaseFiles.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace {

// One deleter for both handle kinds: unique_ptr picks the overload by its pointer type.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;
using Statement = std::unique_ptr<sqlite3_stmt, Closer>;

Connection Open(const std::filesystem::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite can hand back a connection even when opening fails, so it is wrapped before the check
  // and closed when the throw leaves.
  Connection db(raw);
  if (code != SQLITE_OK) throw std::runtime_error("cannot open " + file.string() + ": " + sqlite3_errstr(code));
  return db;
}

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("cannot prepare ") + sql + ": " + sqlite3_errmsg(db));
  return Statement(raw);
}

std::string Column(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  // SQL NULL comes back as a null pointer and is read as an empty string.
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

MainDatabaseFiles::MainDatabaseFiles() {
  std::filesystem::create_directories(DataFolder());
  WriteSettings("[Data]\nPath=" + DataFolder().string() + "\n");
}

std::string MainDatabaseFiles::ConfigHome() const { return (folder_.Path() / "config").string(); }
std::filesystem::path MainDatabaseFiles::DataFolder() const { return folder_.Path() / "data"; }
std::filesystem::path MainDatabaseFiles::DatabaseFile() const { return DataFolder() / "CVNdata.MDB"; }

void MainDatabaseFiles::WriteSettings(const std::string& contents) const {
  WriteFile(std::filesystem::path(ConfigHome()) / "Corvane" / "settings.ini", contents);
}

void MainDatabaseFiles::CreateDatabase(const std::vector<PairingRow>& rows) const {
  // With SQLITE_OPEN_CREATE a missing file is made; on an existing file that already has
  // rPaper2Press, CREATE TABLE fails and this throws.
  const Connection db = Open(DatabaseFile(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  char* error = nullptr;
  if (sqlite3_exec(db.get(), "CREATE TABLE rPaper2Press (PressName TEXT, PaperName TEXT, PaperSize TEXT, Note TEXT)",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before sqlite3_free releases it.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("cannot create rPaper2Press: " + message);
  }
  const Statement insert = Prepare(db.get(), "INSERT INTO rPaper2Press VALUES (?, ?, ?, ?)");
  for (const PairingRow& row : rows) {
    const std::string* values[] = {&row.pressName, &row.paperName, &row.paperSize, &row.note};
    // Parameters count from 1, hence i + 1; SQLITE_TRANSIENT makes SQLite keep its own copy of
    // each text.
    for (int i = 0; i < 4; ++i) sqlite3_bind_text(insert.get(), i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error("cannot insert a row: " + std::string(sqlite3_errmsg(db.get())));
    // Reset lets the one prepared statement run again for the next row; the next pass binds all
    // four values anew.
    sqlite3_reset(insert.get());
  }
}

std::vector<PairingRow> MainDatabaseFiles::Rows() const {
  const Connection db = Open(DatabaseFile(), SQLITE_OPEN_READONLY);
  const Statement select = Prepare(db.get(), "SELECT PressName, PaperName, PaperSize, Note FROM rPaper2Press ORDER BY rowid");
  std::vector<PairingRow> rows;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    rows.push_back({Column(select.get(), 0), Column(select.get(), 1), Column(select.get(), 2), Column(select.get(), 3)});
  }
  return rows;
}
