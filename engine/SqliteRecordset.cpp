#include "engine/SqliteRecordset.h"

#include <sqlite3.h>

#include <atomic>
#include <cctype>

namespace {

constexpr int kBatchRows = 256;

bool SameName(const Text& a, const Text& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::atomic<unsigned> keysetCounter{0};

}  // namespace

SqliteRecordset::SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql)
    : connection_(std::move(connection)), sql_(sql), query_(ParseSelectQuery(sql)) {
  CheckTable();
  rowIdName_ = ChooseRowIdName();
  const Text from = "main." + query_.table + (query_.alias.empty() ? "" : " AS " + query_.alias);
  const Text doing = "Cannot open the query \"" + sql_ + "\"";

  // The copy of row identities and ORDER BY values, in order.
  keysetTable_ = "twinsweep_cursor_" + std::to_string(keysetCounter++);
  Text columns = "position INTEGER PRIMARY KEY, row_id INTEGER NOT NULL";
  Text keyNames;
  for (size_t i = 0; i < query_.orderExpressions.size(); ++i) {
    columns += ", k" + std::to_string(i);
    keyNames += ", k" + std::to_string(i);
  }
  connection_->Exec("CREATE TEMP TABLE " + keysetTable_ + " (" + columns + ")", doing);
  try {
    Text select = "SELECT " + rowIdName_;
    for (const Text& e : query_.orderExpressions) select += ", " + e;
    select += " FROM " + from;
    if (!query_.where.empty()) select += " WHERE " + query_.where;
    select += " ORDER BY ";
    for (const Text& t : query_.orderTerms) select += t + ", ";
    select += rowIdName_;
    connection_->Exec("INSERT INTO temp." + keysetTable_ + " (row_id" + keyNames + ") " + select, doing);

    readBatch_ = std::make_unique<sqlite::Statement>(
        *connection_,
        "SELECT position, row_id" + keyNames + " FROM temp." + keysetTable_ +
            " WHERE position > ?1 ORDER BY position LIMIT " + std::to_string(kBatchRows),
        "Cannot read the rows of \"" + sql_ + "\"");

    // Delete a row only while it still holds the values the cursor read.
    Text del = "DELETE FROM " + from + " WHERE " + rowIdName_ + " = ?1";
    if (!query_.where.empty()) del += " AND (" + query_.where + ")";
    for (size_t i = 0; i < query_.orderExpressions.size(); ++i)
      del += " AND (" + query_.orderExpressions[i] + ") IS ?" + std::to_string(i + 2) + " COLLATE BINARY";
    deleteRow_ = std::make_unique<sqlite::Statement>(*connection_, del,
                                                     "Cannot delete a row of " + query_.tableName);

    fetchRow_ = std::make_unique<sqlite::Statement>(
        *connection_, "SELECT " + query_.selectList + " FROM " + from + " WHERE " + rowIdName_ + " = ?1",
        "Cannot read a row of " + query_.tableName);
    LoadBatch();
  } catch (...) {
    Release();
    throw;
  }
}

SqliteRecordset::~SqliteRecordset() { Release(); }

void SqliteRecordset::Release() noexcept {
  readBatch_.reset();
  deleteRow_.reset();
  fetchRow_.reset();
  // The copy lives in temporary storage and goes with the connection anyway;
  // dropping it now frees that space while the database stays open.
  sqlite3_exec(connection_->Handle(), ("DROP TABLE IF EXISTS temp." + keysetTable_).c_str(), nullptr, nullptr, nullptr);
}

void SqliteRecordset::CheckTable() const {
  sqlite::Statement lookup(*connection_,
                           "SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE",
                           "Cannot look up the table " + query_.tableName);
  lookup.Bind(1, sqlite::Value{sqlite::Value::Kind::Text, 0, 0, query_.tableName});
  if (!lookup.Step()) {
    throw Failure(SQLITE_ERROR, "The table " + query_.tableName + " does not exist in " + connection_->Path() +
                                    ". Check that the data folder holds the right main database.");
  }
  const Text type = lookup.Column(0).bytes;
  const bool withoutRowId = lookup.ColumnInt64(1) != 0;
  lookup.Reset();
  if (type != "table") {
    throw Failure(SQLITE_ERROR, "The query cannot be opened as an updatable cursor: " + query_.tableName + " is a " +
                                    type + ", not a table. Query: " + sql_);
  }
  if (withoutRowId) {
    throw Failure(SQLITE_ERROR, "The query cannot be opened as an updatable cursor: " + query_.tableName +
                                    " is a WITHOUT ROWID table, whose rows have no row identity. Query: " + sql_);
  }
}

Text SqliteRecordset::ChooseRowIdName() const {
  // A column may take one of the row identity's names; use one that is free.
  sqlite::Statement columns(*connection_, "SELECT name FROM pragma_table_xinfo(?1, 'main')",
                            "Cannot look up the columns of " + query_.tableName);
  columns.Bind(1, sqlite::Value{sqlite::Value::Kind::Text, 0, 0, query_.tableName});
  std::vector<Text> names;
  while (columns.Step()) names.push_back(columns.Column(0).bytes);
  columns.Reset();
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const Text& n : names) taken = taken || SameName(n, candidate);
    if (!taken) return candidate;
  }
  throw Failure(SQLITE_ERROR, "The query cannot be opened as an updatable cursor: the columns of " +
                                  query_.tableName + " hide the row identity (rowid, _rowid_ and oid). Query: " + sql_);
}

void SqliteRecordset::LoadBatch() {
  const std::int64_t after = batch_.empty() ? 0 : batch_.back().position;
  batch_.clear();
  index_ = 0;
  readBatch_->Bind(1, after);
  while (readBatch_->Step()) {
    Row row;
    row.position = readBatch_->ColumnInt64(0);
    row.rowId = readBatch_->ColumnInt64(1);
    for (size_t i = 0; i < query_.orderExpressions.size(); ++i) row.keys.push_back(readBatch_->Column(static_cast<int>(i) + 2));
    batch_.push_back(std::move(row));
  }
  readBatch_->Reset();
  eof_ = batch_.empty();
}

const SqliteRecordset::Row& SqliteRecordset::Current() const {
  if (eof_) throw Failure(SQLITE_MISUSE, "No current record: the cursor on " + query_.tableName + " is past its last row.");
  return batch_[index_];
}

bool SqliteRecordset::Eof() const { return eof_; }

Field SqliteRecordset::Fields(const Text& name) {
  const Row& row = Current();
  if (deleted_) throw Failure(SQLITE_MISUSE, "The current row of " + query_.tableName + " has been deleted.");
  if (query_.selectAll) {
    for (size_t i = 0; i < query_.orderColumns.size(); ++i)
      if (!query_.orderColumns[i].empty() && SameName(query_.orderColumns[i], name)) return Field{row.keys[i].AsText()};
  }
  // Other columns come from the row itself.
  fetchRow_->Bind(1, row.rowId);
  if (!fetchRow_->Step()) {
    fetchRow_->Reset();
    throw Failure(SQLITE_NOTFOUND, "The current row of " + query_.tableName +
                                       " has been deleted by another program; move on to the next row.");
  }
  for (int c = 0; c < fetchRow_->ColumnCount(); ++c) {
    if (SameName(fetchRow_->ColumnName(c), name)) {
      Field field{fetchRow_->Column(c).AsText()};
      fetchRow_->Reset();
      return field;
    }
  }
  fetchRow_->Reset();
  throw Failure(SQLITE_ERROR, "The query \"" + sql_ + "\" has no column named " + name + ".");
}

void SqliteRecordset::MoveNext() {
  if (eof_) throw Failure(SQLITE_MISUSE, "No current record: the cursor on " + query_.tableName + " is past its last row.");
  deleted_ = false;
  if (++index_ >= batch_.size()) LoadBatch();
}

void SqliteRecordset::Delete() {
  const Row& row = Current();
  if (deleted_) throw Failure(SQLITE_MISUSE, "The current row of " + query_.tableName + " has been deleted.");
  deleteRow_->Bind(1, row.rowId);
  for (size_t i = 0; i < row.keys.size(); ++i) deleteRow_->Bind(static_cast<int>(i) + 2, row.keys[i]);
  deleteRow_->Step();
  deleteRow_->Reset();
  if (connection_->Changes() == 0) ++skippedDeletes_;
  deleted_ = true;
}
