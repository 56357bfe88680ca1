/*
 * Adds up cursor counts, raises the row failures that name the cursor's table, and numbers field
 * sources by where each first appeared in a cursor's list.
 */
#include "engine/CursorWalk.h"

#include <algorithm>

CursorCounts& operator+=(CursorCounts& counts, const CursorCounts& more) {
  counts.rowsRead += more.rowsRead;
  counts.deletesMade += more.deletesMade;
  counts.deleted += more.deleted;
  counts.leftChanged += more.leftChanged;
  counts.leftReferenced += more.leftReferenced;
  counts.leftByDatabase += more.leftByDatabase;
  // Per-table counts of kept rows are summed table by table.
  for (const auto& [table, kept] : more.leftReferencedBy) counts.leftReferencedBy[table] += kept;
  return counts;
}

void CursorRowChecks::RequireRow(bool eof) const {
  if (eof)
    throw Failure(FailureKind::NoCurrentRow, "No current record: the cursor on " + table_ + " is past its last row.");
}

void CursorRowChecks::RequireUndeletedRow(bool eof) const {
  RequireRow(eof);
  // Checked after RequireRow, so a cursor past its end reports NoCurrentRow rather than
  // CurrentRowDeleted.
  if (deleted_) throw Failure(FailureKind::CurrentRowDeleted, "The current row of " + table_ + " has been deleted.");
}

void CursorRowChecks::DeletedElsewhere() const {
  throw Failure(FailureKind::CurrentRowDeleted,
                "The current row of " + table_ + " has been deleted by another program; move on to the next row.");
}

int FieldNumbers::NumberOf(const FieldSource& source) {
  auto found = std::find(sources_.begin(), sources_.end(), source);
  // An unseen source is appended, so a number never changes: Identity first gets 0, then Key 2
  // gets 1, and Identity asked again gets 0.
  if (found == sources_.end()) found = sources_.insert(sources_.end(), source);
  return static_cast<int>(found - sources_.begin());
}

const FieldSource& FieldNumbers::SourceAt(int number) const {
  // Negative numbers are caught before the cast to size_t, where they would wrap to huge values.
  if (number < 0 || static_cast<size_t>(number) >= sources_.size())
    throw Failure(FailureKind::NoSuchField,
                  "The cursor on " + table_ + " has no field number " + std::to_string(number) + ".");
  return sources_[static_cast<size_t>(number)];
}
