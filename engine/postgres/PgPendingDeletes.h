#pragma once
/// Deletions made through a cursor on a server, gathered while it walks and
/// applied afterwards by the rows they repeat (each such row is then found,
/// checked against and locked in one transaction, not in one per repeat),
/// in short transactions each of which holds its row locks briefly
/// (PgGuardedDelete checks each row).
///
/// A deletion is 16 bytes: the row's identity and that of the row it
/// repeats. A transaction that cannot have a row lock in time is undone and
/// tried again after a pause; when it still cannot, its rows are tried one
/// by one and a row still locked is left for the next run. The deleted rows
/// go to the journal before each commit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgGuardedDelete.h"

namespace pg {

class PgPendingDeletes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    /// How long a transaction of deletions may hold its row locks, commit
    /// included: a colleague's update of one of those rows waits this long
    /// at most.
    Clock::duration maxHold = std::chrono::milliseconds(80);
    /// How long a deletion waits for a row that a colleague holds locked
    /// before its transaction is undone and tried again later.
    int lockTimeoutMs = 50;
    /// How often a transaction is tried again before the rows it could not
    /// lock are tried one by one, and left when still locked.
    int retries = 20;
    /// Deletions gathered before they are applied, while the walk goes on.
    size_t maxPending = size_t{1} << 20;
    /// The most deletions one transaction makes, however quick the server:
    /// their returned rows are held in memory until the restore file has them.
    size_t maxBatchRows = 20000;
  };

  /// For the rows of `table` that repeat each other in the columns at `keyColumns`.
  PgPendingDeletes(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns,
                   const RecordsetOptions& options);

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// Records the deletion of `rowId`, a repeat of `keptRowId` (the same
  /// identity: of none); applies what has gathered when the list is full.
  void Add(std::int64_t rowId, std::int64_t keptRowId);

  /// Applies and commits every recorded deletion, by the rows they repeat,
  /// then by row identity. When
  /// the server refuses one, those before it stay committed, none after it
  /// is applied, and the refusal is raised.
  void ApplyAll();

  /// What was applied so far.
  const CursorCounts& Counts() const { return counts_; }

 private:
  using Deletion = RecordedDeletion;
  /// What became of one transaction of deletions.
  enum class Outcome {
    Applied,  ///< Committed: its rows deleted, or left for a check that failed.
    Locked,   ///< A row lock could not be had in time: nothing applied.
    Refused,  ///< The server refused a deletion: nothing applied.
  };
  /// Applies the `count` deletions from `first` on in one transaction, and
  /// gives their deleted rows to the journal before the commit. `alone` (a
  /// single deletion) counts a row that stays locked as left, and raises the
  /// server's refusal as a Failure instead of returning Refused.
  Outcome ApplyBatch(const Deletion* first, size_t count, bool alone);

  Connection& connection_;
  const PgTable& table_;
  RecordsetOptions options_;
  Limits limits_;
  PgGuardedDelete delete_;
  std::vector<Deletion> pending_;
  CursorCounts counts_;
  bool journalStarted_ = false;
  size_t batchSize_ = 256;
};

}  // namespace pg
