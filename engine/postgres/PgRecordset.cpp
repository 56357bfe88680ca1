#include "engine/postgres/PgRecordset.h"

#include <libpq-fe.h>

#include "engine/SqlNames.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

Text Trim(const Text& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == Text::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

}  // namespace

PgRecordset::PgRecordset(std::shared_ptr<pg::Connection> connection, const Text& sql, const RecordsetOptions& options)
    : connection_(std::move(connection)), options_(options), query_(ParseSelectQuery(sql)), walk_(query_.tableName) {
  table_ = FindTable(*connection_, query_.tableName);
  RequireRowIdentity(*connection_, table_);
  auto column = [&](const Text& name) { return RequireColumn(*connection_, table_, name); };
  if (query_.selectAll) {
    for (size_t i = 0; i < table_.columns.size(); ++i) selected_.push_back(static_cast<int>(i));
  } else {
    Text rest = query_.selectList;
    for (size_t comma; !rest.empty(); rest = comma == Text::npos ? "" : rest.substr(comma + 1)) {
      comma = rest.find(',');
      selected_.push_back(column(Trim(rest.substr(0, comma))));
    }
  }
  for (size_t i = 0; i < query_.orderColumns.size(); ++i) {
    if (query_.orderColumns[i].empty())
      throw Failure(FailureNumber::ServerTableUnusable,
                    "The query orders by " + query_.orderExpressions[i] +
                        ", which is not a column: on a server Twinsweep orders by columns only.");
    keyColumns_.push_back(column(query_.orderColumns[i]));
  }
  for (int place : selected_) rowList_ += (rowList_.empty() ? "" : ", ") + table_.Quoted(place);
  deletes_ = std::make_unique<PgPendingDeletes>(*connection_, table_, keyColumns_, options_);
  keyset_ = std::make_unique<PgKeyset>(*connection_, table_, query_, keyColumns_, options_);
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
  currentDeleted_ = false;
  if (!eof_) ++rowsRead_;
}

bool PgRecordset::Eof() const { return eof_; }

Field PgRecordset::Fields(const Text& name) {
  walk_.RequireUndeletedRow(eof_);
  return Fields(FieldPlace(name));
}

int PgRecordset::FieldPlace(const Text& name) {
  auto found = fieldPlaces_.find(name);
  if (found == fieldPlaces_.end()) {
    // 0 for the row identity, 1 on for the ORDER BY values, or, for a
    // column read when asked for, -1 less its place in the whole row.
    const int column = FindColumn(table_, name);
    int place = 0;
    for (size_t i = 0; column >= 0 && i < selected_.size(); ++i)
      if (selected_[i] == column) place = -1 - static_cast<int>(i);
    if (place == 0)
      throw Failure(FailureNumber::NoSuchField, "The cursor over " + table_.name + " has no field " + name + ".");
    if (column == table_.primaryKey) place = 0;
    for (size_t i = 0; i < keyColumns_.size(); ++i)
      if (keyColumns_[i] == column) place = static_cast<int>(i) + 1;
    found = fieldPlaces_.emplace(name, place).first;
  }
  return found->second;
}

Field PgRecordset::Fields(int place) {
  walk_.RequireUndeletedRow(eof_);
  if (place > static_cast<int>(keyColumns_.size()) || -1 - place >= static_cast<int>(selected_.size()))
    throw Failure(FailureNumber::NoSuchField,
                  "The cursor over " + table_.name + " has no field at place " + std::to_string(place) + ".");
  if (place == 0) return Field{currentId_};
  if (place > 0) return Field{keys_[static_cast<size_t>(place) - 1]};
  if (!row_ || rowId_ != currentId_) {
    row_ = connection_->Exec(
        "SELECT " + rowList_ + " FROM " + table_.sqlName + " WHERE " + table_.Quoted(table_.primaryKey) + " = $1",
        "Cannot read the table " + table_.name, {std::to_string(currentId_)});
    rowId_ = currentId_;
  }
  if (PQntuples(row_.get()) == 0) walk_.DeletedElsewhere();
  return Field{ValueOf(row_.get(), 0, -1 - place)};
}

DbValue PgRecordset::RowIdentity() const {
  walk_.RequireRow(eof_);
  return currentId_;
}

void PgRecordset::MoveNext() {
  walk_.Leave(std::get<std::int64_t>(RowIdentity()));
  if (!currentDeleted_) keptVersion_ = currentVersion_;
  Advance();
  if (eof_) ApplyAll();
}

void PgRecordset::Delete() {
  const RecordedDeletion deletion = walk_.Delete(eof_, eof_ ? 0 : currentId_);
  currentDeleted_ = true;
  ++deletesMade_;
  VersionedDeletion versioned{deletion.rowId, deletion.keptRowId, currentVersion_, keptVersion_};
  if (deletion.keptRowId == deletion.rowId) versioned.kept = RowVersion{};
  deletes_->Add(versioned);
}

CursorCounts PgRecordset::Counts() const {
  CursorCounts counts = deletes_->Counts();
  counts.rowsRead = rowsRead_;
  counts.deletesMade = deletesMade_;
  return counts;
}

void PgRecordset::ApplyAll() { deletes_->ApplyAll(); }

}  // namespace pg
