#pragma once
/// Deletions made through a cursor on a server, gathered while it walks and
/// applied afterwards, in short transactions each of which holds its row
/// locks briefly.
///
/// They wait in the shared queue (engine/DeletionQueue.h: in memory, and
/// beyond 8 MB in its temporary file), ordered by the place of the row each
/// repeats, then by their own place (PlaceOrder): the repeats of one row go in one transaction, which
/// finds and locks that row once for all of them. A transaction finds its
/// rows by their places (PgPlaceDelete); what changed since the read is
/// checked by identity and values in the same transaction (PgGuardedDelete).
///
/// A transaction that cannot have a row lock in time is undone and tried
/// again after a pause; when it still cannot, its rows are tried one by one
/// and a row still locked is left for the next run. The deleted rows go to
/// the journal before each commit.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionQueue.h"
#include "engine/Engine.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgDeleteEffects.h"
#include "engine/postgres/PgGuardedDelete.h"
#include "engine/postgres/PgPlaceDelete.h"
#include "engine/postgres/PgRowVersion.h"

namespace pg {

/// The order in which the server's deletions are applied: by the place of
/// the row each repeats, then by their own place (each with the table that
/// holds it: together unique). The place comes first, for it tells most
/// deletions apart (the table is the same for all rows of a table without
/// partitions or children).
struct PlaceOrder {
  static bool Before(const VersionedDeletion& a, const VersionedDeletion& b);
  bool ByArrival() const { return false; }
  void Arrange(std::vector<VersionedDeletion>& stretch, std::vector<std::uint32_t>& scratch) const;
};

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
    /// The most deletions one transaction makes, however quick the server:
    /// their returned rows are held in memory until the restore file has them.
    size_t maxBatchRows = 20000;
    /// Find rows by their places (else by identity and values alone).
    bool byPlace = true;
  };

  /// For the rows of `table` that repeat each other in the columns at `keyColumns`.
  PgPendingDeletes(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns,
                   const RecordsetOptions& options);
  ~PgPendingDeletes();

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// Records a deletion. Its kept row (the row it repeats) is normally
  /// another row; a deletion whose kept row is itself repeats no row, and
  /// is applied only when the row is still as read.
  void Add(const VersionedDeletion& deletion);

  /// Applies and commits every recorded deletion. When the server refuses
  /// one, those before it stay committed, none after it is applied, and
  /// the refusal is raised.
  void ApplyAll();

  /// What was applied so far.
  const CursorCounts& Counts() const { return counts_; }

  /// The server's plans of the statements that would find the rows of
  /// `batch` by their places, in a transaction as a batch has it (undone).
  std::vector<Text> Plans(std::span<const VersionedDeletion> batch);

 private:
  /// What became of one transaction of deletions.
  enum class Outcome {
    Applied,  ///< Committed: its rows deleted, or left for a check that failed.
    Locked,   ///< A row lock could not be had in time: nothing applied.
    Refused,  ///< The server refused a deletion: nothing applied.
    Moved,    ///< A place held another row than the one read: nothing applied.
  };
  /// Applies `batch` in one transaction, and gives its deleted rows to the
  /// journal before the commit. `alone` (a single deletion) counts a row
  /// that stays locked as left, and raises the server's refusal as a
  /// Failure instead of returning Refused. `byPlace` finds rows by place
  /// first.
  Outcome ApplyBatch(std::span<const VersionedDeletion> batch, bool alone, bool byPlace);
  /// The statements of ApplyBatch's transaction: deletes what it can of
  /// `batch`, adds to `counts`, and gives the rows deleted to the journal,
  /// synced; false, with nothing given, when a place held another row than
  /// the one read (the transaction must then be undone).
  bool DeleteAndJournal(std::span<const VersionedDeletion> batch, bool byPlace, const Text& doing,
                        CursorCounts& counts);
  /// ApplyBatch with its retries, and one deletion at a time when they fail.
  void ApplyWithRetries(std::span<const VersionedDeletion> batch);
  /// Sets the transaction's own bounds and plan settings.
  void SetUpTransaction(const Text& doing);
  /// Gives the rows of `deleted`, from column `first` on, to the journal.
  void Journal(const PGresult* deleted, int first);

  Connection& connection_;
  const PgTable& table_;
  RecordsetOptions options_;
  Limits limits_;
  PgGuardedDelete delete_;
  PgPlaceDelete placeDelete_;
  /// Tells the rows a trigger kept, where the table has such triggers.
  PgKeptRows kept_;
  DeletionQueue<VersionedDeletion, PlaceOrder> waiting_{PlaceOrder{}};
  CursorCounts counts_;
  bool journalStarted_ = false;
  /// Batches whose places held other rows than those read.
  int moved_ = 0;
  size_t batchSize_ = 256;
};

}  // namespace pg
