/*
 * Opens the cursor by checking the table, choosing a free row-identity name and building three
 * pieces on the connection: the keyset copy of the query's rows, the pending deletions with their
 * guarded DELETE statement, and a statement that reads one row by identity. Fields, MoveNext and
 * Delete then step through the keyset a batch at a time. Each of them runs inside Guarded, so a
 * failure commits what was deleted before it leaves. The main database's page cache is enlarged
 * once the keyset is built, and set back to its earlier size on destruction.
 */
#include "engine/SqliteRecordset.h"

#include <sqlite3.h>

namespace {

// Rows asked of the keyset per LoadBatch; Read may hand back fewer when their values are large.
constexpr int kBatchRows = 256;
/// The main database's page cache while the cursor is open, in KiB (as
/// PRAGMA cache_size takes it: negative).
constexpr int kDeletingCacheKiB = -16384;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Column names match in any letter case, as SQLite's do (ASCII only).
bool SameName(const Text& a, const Text& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

/// Equal as stored, and a null equals nothing.
bool SameValues(const std::vector<sqlite::Value>& a, const std::vector<sqlite::Value>& b) {
  // An empty list is never the same, so a query without ORDER BY terms never has a repeat. Since
  // SameValue holds no null equal, a row with a null key never has one either.
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameValue(a[i], b[i])) return false;
  return true;
}

}  // namespace

SqliteRecordset::SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql,
                                 const RecordsetOptions& options)
    : connection_(std::move(connection)), sql_(sql), options_(options), query_(ParseSelectQuery(sql)) {
  CheckTable();
  {
    // Read before anything here changes it, so that the destructor can set it back.
    sqlite::Statement size(*connection_, "PRAGMA main.cache_size", "Cannot open the query");
    size.Step();
    cacheSize_ = size.ColumnInt64(0);
    size.Reset();
  }
  rowIdName_ = ChooseRowIdName();
  const Text from = "main." + query_.table + (query_.alias.empty() ? "" : " AS " + query_.alias);
  const size_t keyCount = query_.orderExpressions.size();

  // Delete a row only while it still holds the values the cursor read, and,
  // for a repeat, only while the row it repeats holds them too.
  auto holds = [&](const Text& rowId, size_t firstValue) {
    // With two ORDER BY terms, holds("1", 2) gives rowIdName_ = ?1 AND (e0) IS ?2 COLLATE BINARY
    // AND (e1) IS ?3 COLLATE BINARY. IS matches null to null, and BINARY compares the stored bytes
    // whatever the column's collation.
    Text condition = rowIdName_ + " = ?" + rowId;
    for (size_t i = 0; i < keyCount; ++i)
      condition += " AND (" + query_.orderExpressions[i] + ") IS ?" + std::to_string(firstValue + i) + " COLLATE BINARY";
    return condition;
  };
  Text del = "DELETE FROM " + from + " WHERE " + holds("1", 2);
  if (!query_.where.empty()) del += " AND (" + query_.where + ")";
  // The kept row's identity is the parameter just after the deleted row's keys. With two terms it
  // is ?4, and the kept keys are ?5 and ?6. Binding null there drops the EXISTS test, so a
  // deletion that is no repeat checks only its own row.
  const Text kept = std::to_string(keyCount + 2);
  del += " AND (?" + kept + " IS NULL OR EXISTS (SELECT 1 FROM " + from + " WHERE " + holds(kept, keyCount + 3) + "))";

  keyset_ = std::make_unique<SqliteKeyset>(*connection_, query_, from, rowIdName_, sql_);
  deletes_ = std::make_unique<PendingDeletes>(*connection_, del, query_.tableName, keyCount);
  fetchRow_ = std::make_unique<sqlite::Statement>(
      *connection_, "SELECT " + query_.selectList + " FROM " + from + " WHERE " + rowIdName_ + " = ?1",
      "Cannot read a row of " + query_.tableName);
  // The first batch is read before the cache grows; the cursor starts on its first row, or at its
  // end when the query gave none.
  LoadBatch();
  // Deletions land all over the table: a larger page cache keeps its pages
  // between groups. (Not while copying the keys: SQLite's sorter takes the
  // same amount again.)
  connection_->Exec("PRAGMA main.cache_size = " + std::to_string(kDeletingCacheKiB), "Cannot open the query");
}

SqliteRecordset::~SqliteRecordset() {
  // Pending deletions are committed first, while the statements they use still exist. The cache
  // size is restored through the raw handle with its result ignored, so the destructor does not
  // throw.
  deletes_->ApplyAllQuietly();
  sqlite3_exec(connection_->Handle(), ("PRAGMA main.cache_size = " + std::to_string(cacheSize_)).c_str(), nullptr,
               nullptr, nullptr);
  fetchRow_.reset();
  deletes_.reset();
  keyset_.reset();
}

template <typename Step>
auto SqliteRecordset::Guarded(Step step) -> decltype(step()) {
  try {
    // Any exception, of any type, first hands the pending deletions to ApplyAllQuietly and is then
    // rethrown unchanged.
    return step();
  } catch (...) {
    deletes_->ApplyAllQuietly();
    throw;
  }
}

void SqliteRecordset::CheckTable() const {
  sqlite::Statement lookup(*connection_,
                           "SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE",
                           "Cannot look up the table " + query_.tableName);
  lookup.Bind(1, sqlite::Value{query_.tableName});
  // The name matches in any letter case; no row means the main schema has no such table.
  if (!lookup.Step()) {
    throw Failure(SQLITE_ERROR, "The table " + query_.tableName + " does not exist in " + connection_->Path() +
                                    ". Check that the data folder holds the right main database.");
  }
  const Text type = TextOf(lookup.Column(0)).value_or("");
  const bool withoutRowId = lookup.ColumnInt64(1) != 0;
  lookup.Reset();
  if (type != "table") {
    throw Failure(SQLITE_ERROR, "The query cannot be opened as an updatable cursor: " + query_.tableName + " is a " +
                                    type + ", not a table. Query: " + sql_);
  }
  // Such rows have no identity by which the keyset, the row fetch or the DELETE could find them
  // again.
  if (withoutRowId) {
    throw Failure(SQLITE_ERROR, "The query cannot be opened as an updatable cursor: " + query_.tableName +
                                    " is a WITHOUT ROWID table, whose rows have no row identity. Query: " + sql_);
  }
}

Text SqliteRecordset::ChooseRowIdName() const {
  // A column may take one of the row identity's names; use one that is free.
  sqlite::Statement columns(*connection_, "SELECT name FROM pragma_table_xinfo(?1, 'main')",
                            "Cannot look up the columns of " + query_.tableName);
  columns.Bind(1, sqlite::Value{query_.tableName});
  std::vector<Text> names;
  while (columns.Step()) names.push_back(TextOf(columns.Column(0)).value_or(""));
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
  // Reads from just past the last position loaded. Only an empty result marks the end, because a
  // short batch may come from large values rather than from the last rows.
  batch_ = keyset_->Read(lastPosition_, kBatchRows);
  index_ = 0;
  // At the end lastPosition_ keeps its value, so another read would start from the same place.
  if (!batch_.empty()) lastPosition_ = batch_.back().position;
  eof_ = batch_.empty();
}

const SqliteRecordset::Row& SqliteRecordset::Current() const {
  if (eof_) throw Failure(SQLITE_MISUSE, "No current record: the cursor on " + query_.tableName + " is past its last row.");
  return batch_[index_];
}

bool SqliteRecordset::Eof() const { return eof_; }

Field SqliteRecordset::Fields(const Text& name) {
  return Guarded([&] {
    deletes_->ApplyIfDue();
    const Row& row = Current();
    // After Delete the row stays current until MoveNext, but it can no longer be read.
    if (deleted_) throw Failure(SQLITE_MISUSE, "The current row of " + query_.tableName + " has been deleted.");
    // For SELECT *, a column that is an ORDER BY term is answered from the keyset copy, as it was
    // when read, without touching the main table. Terms with an empty column name are passed over.
    if (query_.selectAll) {
      for (size_t i = 0; i < query_.orderColumns.size(); ++i)
        if (!query_.orderColumns[i].empty() && SameName(query_.orderColumns[i], name))
          return Field{row.keys[i]};
    }
    // Other columns come from the row itself.
    fetchRow_->Bind(1, row.rowId);
    // The statement is reset on every way out, so no read on the main database stays open between
    // calls.
    if (!fetchRow_->Step()) {
      fetchRow_->Reset();
      throw Failure(SQLITE_NOTFOUND, "The current row of " + query_.tableName +
                                         " has been deleted by another program; move on to the next row.");
    }
    // Result column names match in any letter case, and the first match wins. An unknown name
    // fails only after the row itself was found.
    for (int c = 0; c < fetchRow_->ColumnCount(); ++c) {
      if (SameName(fetchRow_->ColumnName(c), name)) {
        Field field{fetchRow_->Column(c)};
        fetchRow_->Reset();
        return field;
      }
    }
    fetchRow_->Reset();
    throw Failure(SQLITE_ERROR, "The query \"" + sql_ + "\" has no column named " + name + ".");
  });
}

void SqliteRecordset::MoveNext() {
  Guarded([&] {
    if (eof_)
      throw Failure(SQLITE_MISUSE, "No current record: the cursor on " + query_.tableName + " is past its last row.");
    // The row being left becomes kept_ only if it was not deleted. After keeping row A and
    // deleting B and C with A's keys, both deletions refer to A.
    if (!deleted_) kept_ = batch_[index_];
    deleted_ = false;
    // Passing the end of a batch loads the next one; an empty batch sets eof_.
    if (++index_ >= batch_.size()) LoadBatch();
    // Reaching the end commits every pending deletion; otherwise only a group that is due is
    // committed.
    if (eof_) {
      deletes_->ApplyAll();
    } else {
      deletes_->ApplyIfDue();
    }
  });
}

void SqliteRecordset::Delete() {
  Guarded([&] {
    const Row& row = Current();
    if (deleted_) throw Failure(SQLITE_MISUSE, "The current row of " + query_.tableName + " has been deleted.");
    PendingDeletes::Deletion deletion{row.rowId, row.keys, std::nullopt, {}};
    // Passing row 5 with key 'x' and then deleting row 9 with key 'x' records kept row 5. Row 9 is
    // then deleted only while row 5 still holds 'x'.
    if (kept_ && SameValues(kept_->keys, row.keys)) {
      deletion.keptRowId = kept_->rowId;
      deletion.keptKeys = kept_->keys;
    }
    deleted_ = true;
    deletes_->Add(std::move(deletion));
    deletes_->ApplyIfDue();
  });
}

void SqliteRecordset::CommitDeletions() { Guarded([&] { deletes_->ApplyAll(); }); }

// Fails past the end, as Current does.
DbValue SqliteRecordset::RowIdentity() const { return Current().rowId; }

CursorCounts SqliteRecordset::Counts() const {
  CursorCounts counts;
  // Only leftChanged is filled in, from the deletions that PendingDeletes skipped.
  counts.leftChanged = deletes_->Skipped();
  return counts;
}
