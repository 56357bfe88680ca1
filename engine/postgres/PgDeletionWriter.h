#pragma once
/// The server's writer for the shared deletion pass (engine/DeletionPass.h),
/// and the order it asks of the queue: by the place of the row each
/// deletion repeats, then by its own place, so that the repeats of one row
/// go in one transaction, which finds and locks that row once for all of
/// them.
///
/// Where the server differs from a file:
/// - rows are found by their places and versions (PgPlaceDelete): each
///   transaction finds its rows at the places read and holds them to the
///   versions read; what changed since the read is checked by identity and
///   values in the same transaction (PgGuardedDelete). A place that held
///   another row than the one read (a table rewritten) undoes the
///   transaction, and the batch is made again by identity at once; after a
///   few such batches, the rest of the pass goes by identity;
/// - each transaction waits at most 50 ms for a row lock; one that cannot
///   have it is undone and tried again after a growing pause, 20 times,
///   then its rows are made one at a time and a row still locked is left for
///   the next run;
/// - any refusal undoes the whole transaction, so the pass makes its rows one
///   at a time, and the refusal of the one alone names its row;
/// - no clock stops a transaction: its batch is sized to fit in three
///   quarters of 80 ms at the pace of the one before (at most four times as
///   many, at most 20000), and halved after a batch made one at a time;
/// - when the server stops answering, or the connection is lost, the failure
///   says whether the last commit is in doubt.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionPacing.h"
#include "engine/DeletionWriter.h"
#include "engine/Engine.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgDeleteEffects.h"
#include "engine/postgres/PgDeletePlan.h"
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

class PgDeletionWriter : public DeletionWriter<VersionedDeletion> {
 public:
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

  /// As the cursor's `plan` says; the plan must outlive this.
  PgDeletionWriter(Connection& connection, const PgDeletePlan& plan);
  ~PgDeletionWriter() override;

  void SetLimits(const Limits& limits) { limits_ = limits; }
  /// The pass's pacing with the server's numbers.
  DeletionPacingLimits Pacing() const;
  /// The deletions held in memory while they wait: as many as 4 MB hold.
  static size_t WaitingInMemory();

  void StartJournal(DeletionJournal& journal) override;
  bool Begin() override;
  BatchWritten Write(std::span<const VersionedDeletion> batch, bool alone, Clock::time_point stopAt,
                     DeletionTransaction& transaction) override;
  bool Commit() override;
  void Undo() noexcept override;
  std::optional<Failure> GiveUp(Clock::duration busyFor, const CursorCounts& counts) override;

  /// The server's plans of the statements that would find the rows of
  /// `batch` by their places, in a transaction as a batch has it (undone).
  std::vector<Text> Plans(std::span<const VersionedDeletion> batch);

 private:
  /// The statements of a transaction: deletes what it can of `batch`,
  /// counts in `transaction` and gives it the rows deleted; false when the
  /// transaction must be undone and the batch made again at once, in the
  /// way this sets (a place held another row than the one read: by
  /// identity; a row repeated not as read, its repeats deleted with the
  /// lock: step by step).
  bool DeleteAndCollect(std::span<const VersionedDeletion> batch, bool byPlace, const Text& doing,
                        DeletionTransaction& transaction);
  /// The statement that sets the transaction's own bounds and plan
  /// settings, sent with its BEGIN ahead of its first statement.
  std::vector<Statement> SetUpTransaction() const;
  /// Gives the rows of `deleted`, from column `first` on, to `transaction`.
  static void Collect(const PGresult* deleted, int first, DeletionTransaction& transaction);
  /// The refusal of the lone deletion `d`, as the user reads it.
  Failure Refusal(const VersionedDeletion& d, const pg::Error& error) const;

  Connection& connection_;
  const PgTable& table_;
  Limits limits_;
  PgGuardedDelete delete_;
  PgPlaceDelete placeDelete_;
  /// Tells the rows a trigger left in place, where the table has such triggers.
  PgLeftRows leftRows_;
  std::optional<Transaction> transaction_;
  /// The deletion the transaction open was made for, when it was made alone.
  std::optional<VersionedDeletion> alone_;
  /// Batches whose places held other rows than those read.
  int moved_ = 0;
  /// The next batch goes by identity: its try by place found a row moved.
  bool byIdentityOnce_ = false;
  /// The next batch's deletions by place wait for the lock of the rows
  /// repeated: its try with both sent together found a row repeated changed.
  bool stepwiseOnce_ = false;
};

}  // namespace pg
