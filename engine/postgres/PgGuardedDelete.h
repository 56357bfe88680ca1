#pragma once
/// The statement that deletes a group of recorded repeats with their checks,
/// built once for a cursor from its plan (PgDeletePlan): its SQL, its
/// parameters, and what to make of the rows it left.
#include <cstdint>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/postgres/PgDeletePlan.h"

namespace pg {

class PgGuardedDelete {
 public:
  /// As `plan` says; the plan must outlive the statement.
  PgGuardedDelete(Connection& connection, const PgDeletePlan& plan);

  /// Deletes the `count` deletions from `first` on whose checks hold, in the
  /// transaction open on the connection; returns the deleted rows, each with
  /// its row identity first and then every column. `doing` opens the message
  /// of a failure.
  pg::Result Delete(const RecordedDeletion* first, size_t count, const Text& doing);

  /// Adds to `counts` why the rows of the `count` deletions from `first` on
  /// that Delete left were left: for a reference to them, or changed or
  /// deleted first; `left` of them were.
  void CountLeft(const RecordedDeletion* first, size_t count, std::int64_t left, const Text& doing,
                 CursorCounts& counts);

  /// The names of the values each deleted row carries.
  const std::vector<Text>& ReturnedColumns() const { return plan_.ReturnedColumns(); }

 private:
  Connection& connection_;
  const PgDeletePlan& plan_;
  Text delete_;
};

}  // namespace pg
