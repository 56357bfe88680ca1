#pragma once
/// What the cursors of both engines do alike as they walk: the deletion they
/// record, whether the current row was deleted through the cursor, which row
/// a repeat repeats, where a field's value comes from, the sums of their
/// counts, and the failures that the cursor's contract (Recordset in
/// engine/Engine.h) raises.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

/// What a walk checks of its current row, and the failures it raises; the
/// walk itself is CursorWalk below.
class CursorRowChecks {
 public:
  /// For a cursor over the table `table` (as messages name it).
  explicit CursorRowChecks(Text table) : table_(std::move(table)) {}

  /// Raises NoCurrentRow when the cursor stands past its last row (`eof`).
  void RequireRow(bool eof) const;
  /// RequireRow, and raises CurrentRowDeleted when the current row was
  /// deleted through the cursor.
  void RequireUndeletedRow(bool eof) const;
  /// Raises CurrentRowDeleted for the current row, which another program
  /// deleted.
  [[noreturn]] void DeletedElsewhere() const;

 protected:
  Text table_;
  /// The current row was deleted through the cursor.
  bool deleted_ = false;
};

/// What an engine keeps of the kept row when it needs its identity alone.
struct NoPayload {};

/// The walk of a cursor: whether its current row was deleted, and the kept
/// row (the last row passed without being deleted, the one a repeat
/// repeats) with what the engine needs of it, `Payload` (the server's place
/// and version, say), given as the cursor leaves that row.
template <class Payload = NoPayload>
class CursorWalk : public CursorRowChecks {
 public:
  /// A deletion recorded, and the payload of its kept row (Payload{} when
  /// the row repeats itself).
  struct Recorded : RecordedDeletion {
    Payload kept;
  };

  using CursorRowChecks::CursorRowChecks;

  /// Records the deletion of the current row `rowId`, with the row it
  /// repeats. Checks first, as RequireUndeletedRow does, that there is a
  /// current row and that it was not deleted already.
  Recorded Delete(bool eof, std::int64_t rowId) {
    RequireUndeletedRow(eof);
    deleted_ = true;
    if (!kept_) return {{rowId, rowId}, Payload{}};
    return {{rowId, kept_->rowId}, kept_->payload};
  }
  /// The cursor moves on from its current row `rowId`, whose payload is
  /// `payload`: it becomes the kept row unless it was deleted.
  void Leave(std::int64_t rowId, const Payload& payload = {}) {
    if (!deleted_) kept_ = KeptRow{rowId, payload};
    deleted_ = false;
  }

 private:
  struct KeptRow {
    std::int64_t rowId;
    Payload payload;
  };
  std::optional<KeptRow> kept_;
};

/// Where a cursor finds one of its fields: the current row's identity, one
/// of the ORDER BY values read with it, or a column of the row, read by its
/// identity when asked for.
struct FieldSource {
  enum class Kind { Identity, Key, Column };
  Kind kind = Kind::Identity;
  /// Which ORDER BY value (Key), or which column of the row as the cursor
  /// reads it (Column).
  size_t index = 0;

  bool operator==(const FieldSource&) const = default;
};

/// The numbers a cursor gives out for its fields (Recordset::FieldNumber):
/// each a handle to the field's source, which is decoded once.
class FieldNumbers {
 public:
  /// For a cursor over the table `table` (as messages name it).
  explicit FieldNumbers(Text table) : table_(std::move(table)) {}

  /// The number of `source`: the same each time for the same source.
  int NumberOf(const FieldSource& source);
  /// The source of field `number`. Raises NoSuchField when it is no number
  /// this cursor gave out.
  const FieldSource& SourceAt(int number) const;

 private:
  Text table_;
  std::vector<FieldSource> sources_;
};
