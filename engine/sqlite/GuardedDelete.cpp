#include "engine/sqlite/GuardedDelete.h"

#include <sqlite3.h>

#include <memory>

#include "engine/SqlNames.h"

namespace sqlite {

namespace {

/// The first column of every row of `sql`, whose ?1 (if any) is `argument`.
std::vector<Text> Strings(sqlite::Connection& connection, const Text& sql, const Text& argument, const Text& doing) {
  sqlite::Statement statement(connection, sql, doing);
  sqlite::ResetOnExit reset(statement);
  if (sql.find("?1") != Text::npos) statement.Bind(1, sqlite::Value{argument});
  std::vector<Text> values;
  while (statement.Step()) values.push_back(TextOf(statement.Column(0)).value_or(""));
  return values;
}

/// Whether a row of `r.childTable` refers to the row of the cursor's table
/// named `parent` (its name or alias in the enclosing statement).
Text RefersTo(const Reference& r, const Text& parent) {
  Text condition = "EXISTS (SELECT 1 FROM main." + QuotedName(r.childTable) + " AS twinsweep_child WHERE ";
  for (size_t i = 0; i < r.childColumns.size(); ++i) {
    if (i > 0) condition += " AND ";
    condition +=
        "twinsweep_child." + QuotedName(r.childColumns[i]) + " = " + parent + "." + QuotedName(r.parentColumns[i]);
  }
  return condition + ")";
}

}  // namespace

std::vector<Reference> FindReferences(sqlite::Connection& connection, const Text& table) {
  const Text doing = "Cannot look up the foreign keys that refer to " + table;
  std::vector<Reference> references;
  const std::vector<Text> parentKey =
      Strings(connection, "SELECT name FROM pragma_table_info(?1, 'main') WHERE pk > 0 ORDER BY pk", table, doing);
  for (const Text& child :
       Strings(connection, "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", "",
               doing)) {
    sqlite::Statement keys(
        connection, "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1, 'main') ORDER BY id, seq",
        doing);
    sqlite::ResetOnExit reset(keys);
    keys.Bind(1, sqlite::Value{child});
    std::int64_t id = -1;
    while (keys.Step()) {
      if (!SameName(TextOf(keys.Column(1)).value_or(""), table)) continue;
      if (keys.ColumnInt64(0) != id) {
        id = keys.ColumnInt64(0);
        references.push_back(Reference{child, {}, {}});
      }
      Reference& r = references.back();
      r.childColumns.push_back(TextOf(keys.Column(2)).value_or(""));
      // Without named parent columns a key refers to the primary key.
      const NullableText to = TextOf(keys.Column(3));
      const size_t at = r.parentColumns.size();
      r.parentColumns.push_back(to ? *to : at < parentKey.size() ? parentKey[at] : "rowid");
    }
  }
  return references;
}

bool KeyIndexed(sqlite::Connection& connection, const SelectQuery& query, const std::vector<BoundOrderTerm>& orderBy) {
  if (orderBy.empty() || !orderBy[0].IsColumn()) return false;
  // An index's cid is the column's position as pragma_table_xinfo gives it.
  sqlite::Statement indexed(connection,
                            "SELECT 1 FROM pragma_index_list(?1, 'main') AS l, pragma_index_info(l.name, 'main') AS i "
                            "WHERE i.seqno = 0 AND i.cid = ?2",
                            "Cannot look up the indexes of " + query.tableName);
  sqlite::ResetOnExit reset(indexed);
  indexed.Bind(1, sqlite::Value{query.tableName});
  indexed.Bind(2, static_cast<std::int64_t>(orderBy[0].column));
  return indexed.Step();
}

bool HasTriggers(sqlite::Connection& connection, const Text& table) {
  sqlite::Statement triggers(connection, "SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger'",
                             "Cannot look up the triggers of " + table);
  sqlite::ResetOnExit reset(triggers);
  triggers.Step();
  return triggers.ColumnInt64(0) > 0;
}

std::vector<Text> TriggersThatMayKeep(sqlite::Connection& connection, const Text& table) {
  sqlite::Statement triggers(connection,
                             "SELECT name, sql FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 "
                             "COLLATE NOCASE ORDER BY name",
                             "Cannot look up the triggers of " + table);
  sqlite::ResetOnExit reset(triggers);
  triggers.Bind(1, sqlite::Value{table});
  std::vector<Text> names;
  while (triggers.Step()) {
    // CREATE TRIGGER name [BEFORE|AFTER] DELETE ON table ... BEGIN ... RAISE(IGNORE) ... END: told
    // from the text, where a word DELETE stands before ON and IGNORE after BEGIN.
    const Text sql = AsciiUpper(TextOf(triggers.Column(1)).value_or(""));
    Text spaced;
    for (char c : sql) spaced += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
    const size_t on = spaced.find(" ON ");
    const size_t begin = spaced.find(" BEGIN");
    const size_t event = spaced.find(" DELETE ");
    if (on == Text::npos || begin == Text::npos || event == Text::npos || event > on) continue;
    if (spaced.find("IGNORE", begin) == Text::npos) continue;
    names.push_back(TextOf(triggers.Column(0)).value_or(""));
  }
  return names;
}

namespace {

Text DeleteSql(const SelectQuery& query, const Text& rowIdName, GuardedDelete::Check check,
               const std::vector<Reference>& references) {
  const Text from = query.FromIn("main");
  const Text self = query.Self();
  const Text where = query.where.empty() ? "" : " AND (" + query.where + ")";
  Text sql = "DELETE FROM " + from + " WHERE " + rowIdName + " = ?1";
  if (check == GuardedDelete::Check::Values) {
    // The row it repeats still exists and holds the same values as the row:
    // compared as stored (unary + drops the columns' affinities, BINARY
    // their collations), a null matching nothing. A row that repeats no row
    // cannot be checked, and stays.
    Text same;
    for (size_t i = 0; i < query.orderBy.size(); ++i) {
      same += " AND +(" + query.orderBy[i].expression + ") = +twinsweep_row.twinsweep_k" + std::to_string(i) +
              " COLLATE BINARY";
    }
    Text values;
    for (size_t i = 0; i < query.orderBy.size(); ++i)
      values += ", (" + query.orderBy[i].expression + ") AS twinsweep_k" + std::to_string(i);
    // In the inner query the table's columns are the repeated row's.
    sql += where + " AND ?2 <> ?1 AND EXISTS (SELECT 1 FROM (SELECT 1" + values +
           ") AS twinsweep_row WHERE EXISTS (SELECT 1 FROM " + from + " WHERE " + rowIdName + " = ?2" + where + same +
           "))";
  }
  for (const Reference& r : references) sql += " AND NOT " + RefersTo(r, self);
  return sql;
}

}  // namespace

GuardedDelete::GuardedDelete(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                             Check check, std::vector<Reference> references, bool returnRows, bool triggersMayKeep)
    : connection_(connection),
      references_(std::move(references)),
      delete_(connection, DeleteSql(query, rowIdName, check, references_),
              "Cannot delete a row of " + query.tableName) {
  if (triggersMayKeep) {
    // The same conditions as the deletion's, asked within its transaction,
    // where nobody else writes: a row they hold for that the deletion did
    // not remove was kept by a trigger.
    const Text sql = DeleteSql(query, rowIdName, check, references_);
    wouldDelete_ = std::make_unique<sqlite::Statement>(connection, "SELECT 1 FROM" + sql.substr(sql.find(" FROM ") + 5),
                                                       "Cannot check a row of " + query.tableName);
  }
  if (!references_.empty()) {
    const Text from = query.FromIn("main");
    const Text self = query.Self();
    Text select = "SELECT 1";
    for (const Reference& r : references_) select += ", " + RefersTo(r, self);
    referenced_ =
        std::make_unique<sqlite::Statement>(connection, select + " FROM " + from + " WHERE " + rowIdName + " = ?1",
                                            "Cannot look up the rows that refer to a row of " + query.tableName);
  }
  // The values each row returns: its identity, then every column but the
  // generated ones, which come back computed.
  Text returned = rowIdName;
  if (returnRows) {
    returnedColumns_.push_back(rowIdName);
    ReadColumns(connection, query.tableName);
    for (size_t i = 1; i < returnedColumns_.size(); ++i) returned += ", " + QuotedName(returnedColumns_[i]);
  }
  if (check == Check::None && references_.empty() && !triggersMayKeep) {
    const Text table = "main." + query.table;
    const Text between = " WHERE " + rowIdName + " BETWEEN ?1 AND ?2";
    rangeCount_ = std::make_unique<sqlite::Statement>(connection, "SELECT count(*) FROM " + table + between,
                                                      "Cannot count rows of " + query.tableName);
    range_ = std::make_unique<sqlite::Statement>(connection, "DELETE FROM " + table + between,
                                                 "Cannot delete rows of " + query.tableName);
    if (returnRows) {
      rangeFetch_ = std::make_unique<sqlite::Statement>(
          connection, "SELECT " + returned + " FROM " + table + between + " ORDER BY " + rowIdName,
          "Cannot read rows of " + query.tableName + " before deleting them");
    }
  }
  if (returnRows) {
    // Read in the same transaction just before the deletion (cheaper than
    // DELETE ... RETURNING, which builds a table for every statement).
    fetch_ = std::make_unique<sqlite::Statement>(
        connection, "SELECT " + returned + " FROM main." + query.table + " WHERE " + rowIdName + " = ?1",
        "Cannot read a row of " + query.tableName + " before deleting it");
  }
}

void GuardedDelete::ReadColumns(sqlite::Connection& connection, const Text& table) {
  // Hidden ones (a generated column's hidden is 2 or 3) are left out.
  sqlite::Statement columns(connection,
                            "SELECT name, type, pk FROM pragma_table_xinfo(?1, 'main') WHERE hidden = 0 ORDER BY cid",
                            "Cannot look up the columns of " + table);
  sqlite::ResetOnExit reset(columns);
  columns.Bind(1, sqlite::Value{table});
  // An INTEGER PRIMARY KEY, the table's one key column, is the rowid by
  // another name.
  int keys = 0;
  while (columns.Step()) {
    returnedColumns_.push_back(TextOf(columns.Column(0)).value_or(""));
    if (columns.ColumnInt64(2) == 0) continue;
    ++keys;
    if (SameName(TextOf(columns.Column(1)).value_or(""), "INTEGER")) identityColumn_ = returnedColumns_.back();
  }
  if (keys != 1) identityColumn_.clear();
}

GuardedDelete::Result GuardedDelete::Delete(std::int64_t rowId, std::int64_t keptRowId,
                                            const std::function<void(const std::vector<DbValue>&)>& onRow,
                                            std::vector<Text>& referencedBy) {
  if (fetch_) {
    sqlite::ResetOnExit reset(*fetch_);
    fetch_->Bind(1, rowId);
    row_.resize(static_cast<size_t>(fetch_->ColumnCount()));
    if (fetch_->Step()) {
      for (int c = 0; c < fetch_->ColumnCount(); ++c) fetch_->ColumnInto(c, row_[static_cast<size_t>(c)]);
    } else {
      row_.clear();
    }
  }
  bool wouldDelete = false;
  if (wouldDelete_) {
    sqlite::ResetOnExit reset(*wouldDelete_);
    wouldDelete_->Bind(1, rowId);
    if (wouldDelete_->ParameterCount() >= 2) wouldDelete_->Bind(2, keptRowId);
    wouldDelete = wouldDelete_->Step();
  }
  {
    sqlite::ResetOnExit reset(delete_);
    delete_.Bind(1, rowId);
    if (delete_.ParameterCount() >= 2) delete_.Bind(2, keptRowId);
    delete_.Step();
  }
  if (connection_.Changes() > 0) {
    if (fetch_ && onRow) onRow(row_);
    return Result::Deleted;
  }
  if (wouldDelete) return Result::LeftByDatabase;
  if (!referenced_) return Result::LeftChanged;
  // Left: because other rows refer to it, or because it changed?
  sqlite::ResetOnExit reset(*referenced_);
  referenced_->Bind(1, rowId);
  if (!referenced_->Step()) return Result::LeftChanged;
  for (size_t i = 0; i < references_.size(); ++i)
    if (referenced_->ColumnInt64(static_cast<int>(i) + 1) != 0) referencedBy.push_back(references_[i].childTable);
  return referencedBy.empty() ? Result::LeftChanged : Result::LeftReferenced;
}

bool GuardedDelete::DeleteRange(std::int64_t first, std::int64_t last, std::int64_t expected,
                                const std::function<void(const std::vector<DbValue>&)>& onRow) {
  {
    sqlite::ResetOnExit reset(*rangeCount_);
    rangeCount_->Bind(1, first);
    rangeCount_->Bind(2, last);
    rangeCount_->Step();
    if (rangeCount_->ColumnInt64(0) != expected) return false;
  }
  if (rangeFetch_) {
    sqlite::ResetOnExit reset(*rangeFetch_);
    rangeFetch_->Bind(1, first);
    rangeFetch_->Bind(2, last);
    row_.resize(static_cast<size_t>(rangeFetch_->ColumnCount()));
    while (rangeFetch_->Step()) {
      for (int c = 0; c < rangeFetch_->ColumnCount(); ++c) rangeFetch_->ColumnInto(c, row_[static_cast<size_t>(c)]);
      if (onRow) onRow(row_);
    }
  }
  sqlite::ResetOnExit reset(*range_);
  range_->Bind(1, first);
  range_->Bind(2, last);
  range_->Step();
  return true;
}

}  // namespace sqlite
