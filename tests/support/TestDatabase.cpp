/*
 * Wraps an SQLite connection for tests: Exec throws with the statement and SQLite's message on any
 * error, TryExec hands back the result code, and Rows flattens a query into '|'-joined strings.
 * CreateMainDatabase and PairingRows each open a short-lived connection to build or read
 * rPaper2Press. ReadingColleague keeps its own connection inside an open read transaction until
 * Release or destruction, so writers on other connections wait on the busy timeout.
 */
#include "tests/support/TestDatabase.h"

#include <stdexcept>

TestDatabase::TestDatabase(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // sqlite3_open can hand back a handle even when it fails, so the message is copied before
    // sqlite3_close frees it.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  // A locked file is retried for up to 10000 ms before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 10000);
}

TestDatabase::~TestDatabase() { sqlite3_close(db_); }

void TestDatabase::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // sqlite3_exec may fail without setting a message, hence the fallback text.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("SQL failed: " + sql + ": " + message);
  }
}

// No error pointer is passed, so there is no message to free; callers test the code, such as
// SQLITE_BUSY.
int TestDatabase::TryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

std::vector<std::string> TestDatabase::Rows(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error("SQL failed: " + sql + ": " + sqlite3_errmsg(db_));
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c) row += '|';
      const unsigned char* text = sqlite3_column_text(stmt, c);
      // A null value becomes the text NULL, so a row reads like "1|Heidelberg|Gloss|A4|NULL".
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  // The loop also stops on step errors such as SQLITE_BUSY; only SQLITE_DONE counts as success,
  // and the statement is finalized first on both paths.
  if (rc != SQLITE_DONE) throw std::runtime_error("SQL failed: " + sql + ": " + sqlite3_errmsg(db_));
  return rows;
}

void CreateMainDatabase(const std::string& path, const std::vector<std::string>& rows) {
  TestDatabase db(path);
  db.Exec(kPairingsTable);
  // One transaction makes all rows appear together; IDs from INTEGER PRIMARY KEY follow insertion
  // order.
  db.Exec("BEGIN");
  for (const std::string& row : rows)
    db.Exec("INSERT INTO rPaper2Press (PressName, PaperName, PaperSize, Note) VALUES (" + row + ")");
  db.Exec("COMMIT");
}

std::vector<std::string> PairingRows(const std::string& path) {
  TestDatabase db(path);
  return db.Rows("SELECT ID, PressName, PaperName, PaperSize, Note FROM rPaper2Press ORDER BY ID");
}

ReadingColleague::ReadingColleague(const std::string& file) : db_(file) {
  db_.Exec("BEGIN");
  // A plain BEGIN is deferred; this read is what actually takes the shared lock that is then held.
  db_.Rows("SELECT count(*) FROM rPaper2Press");
  holding_ = true;
}

ReadingColleague::~ReadingColleague() {
  // TryExec, because a destructor must not throw.
  if (holding_) db_.TryExec("COMMIT");
}

void ReadingColleague::Release() {
  if (holding_) db_.Exec("COMMIT");
  // Reached only after a successful commit, so later calls and the destructor do nothing.
  holding_ = false;
}
