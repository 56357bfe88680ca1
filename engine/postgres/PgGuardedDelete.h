#pragma once
/// The statement that deletes a group of recorded repeats with their checks,
/// built once for a cursor: its SQL, its parameters, and what to make of the
/// rows it left.
#include <cstdint>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/postgres/PgCatalog.h"

namespace pg {

class PgGuardedDelete {
 public:
  /// For the rows of `table` that repeat each other in the columns at
  /// `keyColumns`.
  PgGuardedDelete(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns);

  /// Deletes the `count` deletions from `first` on whose checks hold, in the
  /// transaction open on the connection; returns the deleted rows, each with
  /// its row identity first and then every column. `doing` opens the message
  /// of a failure.
  pg::Result Run(const RecordedDeletion* first, size_t count, const Text& doing);

  /// Adds to `counts` why the rows of the `count` deletions from `first` on
  /// that Run left were left: kept for a reference to them, or changed or
  /// deleted first; `left` of them were.
  void CountLeft(const RecordedDeletion* first, size_t count, std::int64_t left, const Text& doing,
                 CursorCounts& counts);

  /// The names of the values each deleted row carries.
  const std::vector<Text>& ReturnedColumns() const { return returnedColumns_; }
  /// The values each deleted row carries, as a RETURNING list over `t`.
  const Text& Returned() const { return returned_; }
  /// The foreign keys that refer to the table.
  const std::vector<Reference>& References() const { return references_; }
  /// Whether the role may lock the rows repeated against change.
  bool LockKept() const { return lockKept_; }

 private:
  Connection& connection_;
  const PgTable& table_;
  std::vector<Reference> references_;
  bool lockKept_ = false;
  Text delete_;
  Text returned_;
  std::vector<Text> returnedColumns_;
};

}  // namespace pg
