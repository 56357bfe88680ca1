#include "engine/CursorWalk.h"

CursorCounts& operator+=(CursorCounts& counts, const CursorCounts& more) {
  counts.rowsRead += more.rowsRead;
  counts.deletesMade += more.deletesMade;
  counts.deleted += more.deleted;
  counts.leftChanged += more.leftChanged;
  counts.keptReferenced += more.keptReferenced;
  for (const auto& [table, kept] : more.keptReferencedBy) counts.keptReferencedBy[table] += kept;
  return counts;
}

void CursorWalk::RequireRow(bool eof) const {
  if (eof)
    throw Failure(FailureNumber::NoCurrentRow, "No current record: the cursor on " + table_ + " is past its last row.");
}

void CursorWalk::RequireUndeletedRow(bool eof) const {
  RequireRow(eof);
  if (deleted_) throw Failure(FailureNumber::CurrentRowDeleted, "The current row of " + table_ + " has been deleted.");
}

void CursorWalk::DeletedElsewhere() const {
  throw Failure(FailureNumber::CurrentRowDeleted,
                "The current row of " + table_ + " has been deleted by another program; move on to the next row.");
}

RecordedDeletion CursorWalk::Delete(bool eof, std::int64_t rowId) {
  RequireUndeletedRow(eof);
  deleted_ = true;
  return {rowId, kept_.value_or(rowId)};
}

void CursorWalk::Leave(std::int64_t rowId) {
  if (!deleted_) kept_ = rowId;
  deleted_ = false;
}
