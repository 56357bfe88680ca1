/*
 * Opens an updatable cursor over one rowid table and walks the keyset's sorted copy, deleting rows
 * in row-identity order. The constructor checks the table, saves the page cache size, reads the
 * columns and picks a free row-identity name, binds ORDER BY, and builds the keyset, the deletion
 * writer, the deletion pass and the one-row fetch, in that order. MoveNext walks `batch_` and
 * refills it from the keyset after `lastPosition_`. Fields answers ORDER BY columns from the copy
 * and fetches other columns by row identity. Deletions go into `pass_` and are applied at the end,
 * when Add asks, or quietly in the destructor.
 */
#include "engine/sqlite/SqliteRecordset.h"

#include <sqlite3.h>

#include "engine/SqlNames.h"
#include "engine/sqlite/GuardedDelete.h"

namespace sqlite {

namespace {

// How many rows LoadBatch asks of the keyset; the keyset gives fewer when the key values are
// large.
constexpr int kBatchRows = 256;
/// The main database's page cache while the cursor is open, in KiB (as
/// PRAGMA cache_size takes it: negative).
constexpr int kDeletingCacheKiB = -4096;

}  // namespace

SqliteRecordset::SqliteRecordset(std::shared_ptr<sqlite::Connection> connection, const Text& sql,
                                 const RecordsetOptions& options)
    : connection_(std::move(connection)),
      sql_(sql),
      options_(options),
      query_(ParseSelectQuery(sql)),
      fieldNumbers_(query_.tableName),
      walk_(query_.tableName) {
  // Runs first: ReadColumns and ChooseRowIdName rely on `main` holding a table that has row
  // identities.
  CheckTable();
  {
    // The current setting is kept in `cacheSize_` so that the destructor can put it back.
    sqlite::Statement size(*connection_, "PRAGMA main.cache_size", "Cannot open the query");
    sqlite::ResetOnExit reset(size);
    size.Step();
    cacheSize_ = size.ColumnInt64(0);
  }
  columns_ = ReadColumns();
  // Must follow ReadColumns, because it checks `columns_` for the names that the row identity
  // could take.
  rowIdName_ = ChooseRowIdName();
  orderBy_ = BindOrderBy(query_, SqliteOrderRules(*connection_, query_.tableName, columns_));
  const Text from = query_.FromIn("main");

  // The keyset comes before the writer, which takes its data version; the pass is then built on
  // `*writer_`.
  keyset_ = std::make_unique<SqliteKeyset>(*connection_, query_, orderBy_, from, rowIdName_, sql_, options_);
  writer_ = std::make_unique<SqliteDeletionWriter>(*connection_, query_, rowIdName_, keyset_->DataVersionAtStart(),
                                                   RowOrder(KeyIndexed(*connection_, query_, orderBy_)),
                                                   options_.journal != nullptr);
  pass_ = std::make_unique<DeletionPass<RecordedDeletion, RowOrder>>(*writer_, writer_->Order(), options_);
  pass_->SetPacing(writer_->Pacing());
  // The deletion queue learns beforehand how many rows the cursor can visit.
  pass_->Waiting().Expect(keyset_->RowCount());
  fetchRow_ = std::make_unique<sqlite::Statement>(
      *connection_, "SELECT " + query_.selectList + " FROM " + from + " WHERE " + rowIdName_ + " = ?1",
      "Cannot read a row of " + query_.tableName);
  LoadBatch();
  // Deleting touches the table's pages and its indexes': a larger page cache
  // keeps them between transactions. (Not while copying the keys: SQLite's
  // sorter takes the same amount again.)
  connection_->Exec("PRAGMA main.cache_size = " + std::to_string(kDeletingCacheKiB), "Cannot open the query");
}

SqliteRecordset::~SqliteRecordset() {
  // Gathered deletions are applied without raising, since a destructor must not throw. The pass
  // goes before the writer because it was built on `*writer_`.
  if (pass_) pass_->ApplyAllQuietly();
  sqlite3_exec(connection_->Handle(), ("PRAGMA main.cache_size = " + std::to_string(cacheSize_)).c_str(), nullptr,
               nullptr, nullptr);
  fetchRow_.reset();
  pass_.reset();
  writer_.reset();
  keyset_.reset();
}

void SqliteRecordset::CheckTable() const {
  sqlite::Statement lookup(*connection_,
                           "SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE",
                           "Cannot look up the table " + query_.tableName);
  Text type;
  bool withoutRowId = false;
  {
    sqlite::ResetOnExit reset(lookup);
    lookup.Bind(1, sqlite::Value{query_.tableName});
    // The lookup folds letter case with NOCASE, so "Items" finds a table named "items"; no row at
    // all means the table is missing.
    if (!lookup.Step()) {
      throw Failure(FailureKind::TableMissing,
                    "The table " + query_.tableName + " does not exist in " + connection_->Path() + ".");
    }
    type = TextOf(lookup.Column(0)).value_or("");
    withoutRowId = lookup.ColumnInt64(1) != 0;
  }
  // A view, or any other type, has no rows of its own to delete.
  if (type != "table") {
    throw Failure(FailureKind::QueryNotUpdatable,
                  "The query cannot be opened as an updatable cursor: " + query_.tableName + " is a " + type +
                      ", not a table. Query: " + sql_);
  }
  if (withoutRowId) {
    throw Failure(FailureKind::QueryNotUpdatable,
                  "The query cannot be opened as an updatable cursor: " + query_.tableName +
                      " is a WITHOUT ROWID table, whose rows have no row identity. Query: " + sql_);
  }
}

std::vector<Text> SqliteRecordset::ReadColumns() const {
  sqlite::Statement columns(*connection_, "SELECT name FROM pragma_table_xinfo(?1, 'main') ORDER BY cid",
                            "Cannot look up the columns of " + query_.tableName);
  std::vector<Text> names;
  sqlite::ResetOnExit reset(columns);
  columns.Bind(1, sqlite::Value{query_.tableName});
  while (columns.Step()) names.push_back(TextOf(columns.Column(0)).value_or(""));
  return names;
}

Text SqliteRecordset::ChooseRowIdName() const {
  // A column may take one of the row identity's names; use one that is free.
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const Text& n : columns_) taken = taken || SameName(n, candidate);
    if (!taken) return candidate;
  }
  throw Failure(FailureKind::QueryNotUpdatable, "The query cannot be opened as an updatable cursor: the columns of " +
                                                    query_.tableName +
                                                    " hide the row identity (rowid, _rowid_ and oid). Query: " + sql_);
}

void SqliteRecordset::LoadBatch() {
  // An empty batch means the end; `lastPosition_` keeps its value so that a later read starts from
  // the same place.
  batch_ = keyset_->Read(lastPosition_, kBatchRows);
  index_ = 0;
  if (!batch_.empty()) lastPosition_ = batch_.back().position;
  eof_ = batch_.empty();
}

const SqliteRecordset::Row& SqliteRecordset::Current() const {
  walk_.RequireRow(eof_);
  return batch_[index_];
}

bool SqliteRecordset::Eof() const { return eof_; }

Field SqliteRecordset::Fields(const Text& name) {
  walk_.RequireUndeletedRow(eof_);
  return Fields(FieldNumber(name));
}

int SqliteRecordset::FieldNumber(const Text& name) { return fieldNumbers_.NumberOf(SourceOf(name)); }

FieldSource SqliteRecordset::SourceOf(const Text& name) const {
  // The values the cursor is ordered by come from its copy; other columns
  // from the row itself.
  if (query_.selectAll) {
    for (size_t c = 0; c < columns_.size(); ++c) {
      if (!SameName(columns_[c], name)) continue;
      for (size_t i = 0; i < orderBy_.size(); ++i)
        if (orderBy_[i].column == static_cast<int>(c)) return {FieldSource::Kind::Key, i};
      break;
    }
  }
  // Every other name is matched by SameName against the fetch statement's result columns.
  for (int c = 0; c < fetchRow_->ColumnCount(); ++c)
    if (SameName(fetchRow_->ColumnName(c), name)) return {FieldSource::Kind::Column, static_cast<size_t>(c)};
  throw Failure(FailureKind::NoSuchField, "The query \"" + sql_ + "\" has no column named " + name + ".");
}

Field SqliteRecordset::Fields(int number) {
  walk_.RequireUndeletedRow(eof_);
  const Row& row = Current();
  const FieldSource& source = fieldNumbers_.SourceAt(number);
  // A key value comes from the batch without a query; any other field runs `fetchRow_` for the row
  // identity, and a missing row is reported to `walk_`.
  if (source.kind == FieldSource::Kind::Key) return Field{row.keys[source.index]};
  sqlite::ResetOnExit reset(*fetchRow_);
  fetchRow_->Bind(1, row.rowId);
  if (!fetchRow_->Step()) walk_.DeletedElsewhere();
  return Field{fetchRow_->Column(static_cast<int>(source.index))};
}

DbValue SqliteRecordset::RowIdentity() const { return Current().rowId; }

void SqliteRecordset::MoveNext() {
  walk_.Leave(Current().rowId);
  if (++index_ >= batch_.size()) LoadBatch();
  // Reported once per newly loaded batch: a batch starting at position 257 of 1024 rows gives
  // 256/1024 = 0.25.
  if (options_.progress && index_ == 0 && !eof_ && keyset_->RowCount() > 0)
    options_.progress(CursorProgress{CursorProgress::Phase::Walking, static_cast<double>(batch_.front().position - 1) /
                                                                         static_cast<double>(keyset_->RowCount())});
  // Reaching the end applies every deletion still gathered.
  if (eof_) pass_->ApplyAll();
}

void SqliteRecordset::Delete() {
  // At the end there is no current row, so 0 is passed as the row identity.
  const RecordedDeletion deletion = walk_.Delete(eof_, eof_ ? 0 : Current().rowId);
  // A true result from Add means enough deletions have gathered to apply them now.
  if (pass_->Add(deletion)) pass_->ApplyAll();
}

CursorCounts SqliteRecordset::Counts() const {
  CursorCounts counts = pass_->Counts();
  // Deletions made counts those recorded, applied or not; rows read is the keyset's full count.
  counts.deletesMade = pass_->Waiting().Recorded();
  counts.rowsRead = keyset_->RowCount();
  return counts;
}

void SqliteRecordset::CommitDeletions() { pass_->ApplyAll(); }

void SqliteRecordset::SetLimits(const Limits& limits) {
  pass_->Waiting().SetLimits(limits);
  writer_->SetLimits(limits);
  // The pass's pacing comes from the writer, so it is read again once the writer has its new
  // limits.
  pass_->SetPacing(writer_->Pacing());
}

}  // namespace sqlite
