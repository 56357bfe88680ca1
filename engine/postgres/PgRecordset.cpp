/*
 * Builds the cursor in order, each part taking the ones before it: the table, the selected and
 * ORDER BY columns, the delete plan, the writer, the deletion pass and the keyset. It then reads
 * the first row. While walking, identity and key fields come from the keyset's row, and any other
 * selected column comes from one SELECT by identity, cached for the current row. Delete gives a
 * VersionedDeletion to the pass. Reaching the end, ApplyAll or the destructor applies what is
 * pending.
 */
#include "engine/postgres/PgRecordset.h"

#include <libpq-fe.h>

#include <algorithm>

#include "engine/SqlNames.h"
#include "engine/postgres/PgDeleteEffects.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

PgRecordset::PgRecordset(std::shared_ptr<pg::Connection> connection, const Text& sql, const RecordsetOptions& options,
                         const FoundTable* opened)
    : connection_(std::move(connection)),
      options_(options),
      query_(ParseSelectQuery(sql)),
      fieldNumbers_(query_.tableName),
      walk_(query_.tableName) {
  // The catalog is read only when no opened table matches the queried name.
  table_ = opened && opened->asked == query_.tableName ? opened->table : FindTable(*connection_, query_.tableName);
  RequireRowIdentity(*connection_, table_);
  RefuseDeleteRules(*connection_, table_);
  // On a server the cursor reads and orders by columns alone.
  auto column = [&](const SelectItem& item) {
    if (item.column.empty())
      throw Failure(FailureKind::ServerTableUnusable, "The query selects " + item.written +
                                                          ", which is not a column: on a server Twinsweep selects "
                                                          "columns only.");
    return RequireColumn(*connection_, table_, item.column);
  };
  if (query_.selectAll) {
    for (size_t i = 0; i < table_.columns.size(); ++i) selected_.push_back(static_cast<int>(i));
  } else {
    for (const SelectItem& item : query_.selectItems) selected_.push_back(column(item));
  }
  const std::vector<BoundOrderTerm> orderBy = BindOrderBy(query_, ServerOrderRules(*connection_, table_));
  for (const BoundOrderTerm& term : orderBy) keyColumns_.push_back(term.column);
  for (int column : selected_) rowList_ += (rowList_.empty() ? "" : ", ") + table_.Quoted(column);
  // The plan uses the ORDER BY columns. The writer is built on the plan and the pass on the
  // writer, so all three must live as long as the cursor.
  plan_ = std::make_unique<PgDeletePlan>(*connection_, table_, keyColumns_);
  writer_ = std::make_unique<PgDeletionWriter>(*connection_, *plan_);
  pass_ = std::make_unique<DeletionPass<VersionedDeletion, PlaceOrder>>(*writer_, PlaceOrder{}, options_);
  pass_->SetPacing(writer_->Pacing());
  DeletionQueueLimits waiting;
  waiting.maxPending = SIZE_MAX;  // applied when the walk ends
  waiting.maxInMemory = PgDeletionWriter::WaitingInMemory();
  pass_->Waiting().SetLimits(waiting);
  // Address space only: memory is taken as deletions come.
  pass_->Waiting().Expect(static_cast<std::int64_t>(waiting.maxInMemory));
  keyset_ = std::make_unique<PgKeyset>(*connection_, table_, query_, orderBy, options_);
  walking_.emplace("walk");
  // Reads the first row, so Eof is right as soon as the cursor is opened.
  Advance();
}

PgRecordset::~PgRecordset() {
  keyset_.reset();
  try {
    ApplyAll();
  } catch (...) {
    // A cursor going away raises nothing; what was committed stays.
  }
}

void PgRecordset::Advance() {
  eof_ = !keyset_->Next(currentId_, keys_, currentVersion_);
  // Counts only rows actually reached, not the final miss.
  if (!eof_) ++rowsRead_;
}

bool PgRecordset::Eof() const { return eof_; }

Field PgRecordset::Fields(const Text& name) {
  walk_.RequireUndeletedRow(eof_);
  return Fields(FieldNumber(name));
}

int PgRecordset::FieldNumber(const Text& name) { return fieldNumbers_.NumberOf(SourceOf(name)); }

FieldSource PgRecordset::SourceOf(const Text& name) const {
  // The row identity and the ORDER BY values come with the row from the
  // keyset; any other column is read from the row by its identity.
  const int column = FindColumn(table_, name);
  const auto selected = std::find(selected_.begin(), selected_.end(), column);
  if (column < 0 || selected == selected_.end())
    throw Failure(FailureKind::NoSuchField, "The cursor over " + table_.name + " has no field " + name + ".");
  const auto key = std::find(keyColumns_.begin(), keyColumns_.end(), column);
  // Key columns are tested before the identity, so a primary key that is also an ORDER BY column
  // is served from keys_. E.g. selected_ {3,0,5}, keyColumns_ {5}, primary key 0: column 5 is Key
  // 0, column 0 is Identity and column 3 is Column 0.
  if (key != keyColumns_.end()) return {FieldSource::Kind::Key, static_cast<size_t>(key - keyColumns_.begin())};
  if (column == table_.primaryKey) return {FieldSource::Kind::Identity, 0};
  // The position in selected_ is also the result column, since rowList_ lists the columns in that
  // order.
  return {FieldSource::Kind::Column, static_cast<size_t>(selected - selected_.begin())};
}

Field PgRecordset::Fields(int number) {
  walk_.RequireUndeletedRow(eof_);
  const FieldSource& source = fieldNumbers_.SourceAt(number);
  switch (source.kind) {
    case FieldSource::Kind::Identity: return Field{currentId_};
    case FieldSource::Kind::Key: return Field{keys_[source.index]};
    case FieldSource::Kind::Column: break;
  }
  // One SELECT per row serves all its non-key columns; the cache is keyed by identity only.
  if (!row_ || rowId_ != currentId_) {
    row_ = connection_->Exec(
        "SELECT " + rowList_ + " FROM " + table_.sqlName + " WHERE " + table_.Quoted(table_.primaryKey) + " = $1",
        "Cannot read the table " + table_.name, {std::to_string(currentId_)});
    rowId_ = currentId_;
  }
  // No tuple means no row has this identity any more, and the walk is told.
  if (PQntuples(row_.get()) == 0) walk_.DeletedElsewhere();
  return Field{ValueOf(row_.get(), 0, static_cast<int>(source.index))};
}

DbValue PgRecordset::RowIdentity() const {
  walk_.RequireRow(eof_);
  return currentId_;
}

void PgRecordset::MoveNext() {
  walk_.Leave(std::get<std::int64_t>(RowIdentity()), currentVersion_);
  Advance();
  if (eof_) ApplyAll();
}

void PgRecordset::Delete() {
  // Passes identity 0 when the cursor is at its end, leaving that case to the walk.
  const auto deletion = walk_.Delete(eof_, eof_ ? 0 : currentId_);
  ++deletesMade_;
  // The row's version is the one the keyset gave with it; the kept row's version comes from the
  // walk.
  pass_->Add(VersionedDeletion{deletion.rowId, deletion.keptRowId, currentVersion_, deletion.kept});
}

CursorCounts PgRecordset::Counts() const {
  CursorCounts counts = pass_->Counts();
  // The pass's own counts are kept, except these two, which only the cursor tracks.
  counts.rowsRead = rowsRead_;
  counts.deletesMade = deletesMade_;
  return counts;
}

void PgRecordset::ApplyAll() {
  // Ends the walk's timer before the deletions, so their time is not counted as walking.
  walking_.reset();
  pass_->ApplyAll();
}

void PgRecordset::SetWaitingInMemory(size_t deletions) {
  // Read, change, write back, so maxPending and the other limits stay as they were.
  DeletionQueueLimits waiting = pass_->Waiting().GetLimits();
  waiting.maxInMemory = deletions;
  pass_->Waiting().SetLimits(waiting);
}

}  // namespace pg
