#pragma once
/// What the cursors of both engines do alike as they walk: the deletion they
/// record, whether the current row was deleted through the cursor, which row
/// a repeat repeats, the sums of their counts, and the failures that the
/// cursor's contract (Recordset in engine/Engine.h) raises.
#include <cstdint>
#include <optional>

#include "engine/Engine.h"

/// A deletion made through a cursor: the row, and the row it repeats (the
/// last row the cursor passed without deleting it; the row itself when it
/// passed none).
struct RecordedDeletion {
  std::int64_t rowId;
  std::int64_t keptRowId;
};

/// Adds every count of `more` to `counts`.
CursorCounts& operator+=(CursorCounts& counts, const CursorCounts& more);

class CursorWalk {
 public:
  /// For a cursor over the table `table` (as messages name it).
  explicit CursorWalk(Text table) : table_(std::move(table)) {}

  /// Raises NoCurrentRow when the cursor stands past its last row (`eof`).
  void RequireRow(bool eof) const;
  /// RequireRow, and raises CurrentRowDeleted when the current row was
  /// deleted through the cursor.
  void RequireUndeletedRow(bool eof) const;
  /// Raises CurrentRowDeleted for the current row, which another program
  /// deleted.
  [[noreturn]] void DeletedElsewhere() const;

  /// Records the deletion of the current row `rowId` after
  /// RequireUndeletedRow.
  RecordedDeletion Delete(bool eof, std::int64_t rowId);
  /// The cursor moves on from its current row `rowId`.
  void Leave(std::int64_t rowId);

 private:
  Text table_;
  /// The current row was deleted through the cursor.
  bool deleted_ = false;
  /// The last row passed without being deleted: the one a repeat repeats.
  std::optional<std::int64_t> kept_;
};
