#include "engine/CursorWalk.h"

#include <algorithm>

CursorCounts& operator+=(CursorCounts& counts, const CursorCounts& more) {
  counts.rowsRead += more.rowsRead;
  counts.deletesMade += more.deletesMade;
  counts.deleted += more.deleted;
  counts.leftChanged += more.leftChanged;
  counts.keptReferenced += more.keptReferenced;
  counts.keptByDatabase += more.keptByDatabase;
  for (const auto& [table, kept] : more.keptReferencedBy) counts.keptReferencedBy[table] += kept;
  return counts;
}

void CursorRowChecks::RequireRow(bool eof) const {
  if (eof)
    throw Failure(FailureNumber::NoCurrentRow, "No current record: the cursor on " + table_ + " is past its last row.");
}

void CursorRowChecks::RequireUndeletedRow(bool eof) const {
  RequireRow(eof);
  if (deleted_) throw Failure(FailureNumber::CurrentRowDeleted, "The current row of " + table_ + " has been deleted.");
}

void CursorRowChecks::DeletedElsewhere() const {
  throw Failure(FailureNumber::CurrentRowDeleted,
                "The current row of " + table_ + " has been deleted by another program; move on to the next row.");
}

int FieldPlaces::PlaceOf(const FieldSource& source) {
  auto found = std::find(sources_.begin(), sources_.end(), source);
  if (found == sources_.end()) found = sources_.insert(sources_.end(), source);
  return static_cast<int>(found - sources_.begin());
}

const FieldSource& FieldPlaces::SourceAt(int place) const {
  if (place < 0 || static_cast<size_t>(place) >= sources_.size())
    throw Failure(FailureNumber::NoSuchField,
                  "The cursor on " + table_ + " has no field at place " + std::to_string(place) + ".");
  return sources_[static_cast<size_t>(place)];
}
