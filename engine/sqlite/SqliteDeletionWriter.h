#pragma once
/// The file's writer for the shared deletion pass (engine/DeletionPass.h).
/// While no other connection has committed since the cursor read the table,
/// the table is exactly as read and a row is deleted by its identity alone;
/// once one has, each row is deleted only while the row it repeats still
/// exists and holds the same values as the row (GuardedDelete). A row that
/// rows of another table refer to through a declared foreign key is never
/// deleted. Neighbouring rows that are all to go are deleted by one
/// statement.
///
/// Where the file differs from a server:
/// - one writer at a time holds the whole database: each transaction holds
///   the write lock a short while (at most about 100 ms, commit included:
///   the writer stops on its clock), the lock then stays free a pause long
///   enough for others waiting to take it (25 ms, longer after a hold that
///   ran over), and when others keep every commit from being made, the pass
///   waits, then gives up (30 s) with a failure that says so;
/// - readers may keep a commit from being made (it waits 50 ms for them,
///   then the transaction is undone and tried later), and the changed pages
///   may outgrow the page cache while they read (the transaction is undone,
///   and the batches take half as many from then on);
/// - a refusal (a constraint, a trigger's RAISE(ABORT)) undoes its own
///   statement only, and the deletions before it are committed; a trigger's
///   RAISE(ROLLBACK) undoes the whole transaction.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionPacing.h"
#include "engine/DeletionWriter.h"
#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/sqlite/RowOrder.h"
#include "engine/sqlite/SqliteHandles.h"

namespace sqlite {

class GuardedDelete;

class SqliteDeletionWriter : public DeletionWriter<RecordedDeletion> {
 public:
  /// The file's numbers for the pass's pacing.
  struct Limits {
    /// How long one transaction may hold the write lock, commit included.
    Clock::duration maxLock = std::chrono::milliseconds(100);
    /// How long the write lock stays free after a commit. Others that wait
    /// for it retry at growing intervals (SQLite's own waits: 1, 3, 8, 18,
    /// 33, 53, 78, 103, 128 ms), at most 25 ms apart within the first
    /// 128 ms: one of their tries falls in this pause. Longer after a hold
    /// that ran over.
    Clock::duration minGap = std::chrono::milliseconds(25);
    /// How long a commit waits for readers to let go before it is rolled back
    /// and tried again later (others cannot start reading meanwhile).
    Clock::duration commitWait = std::chrono::milliseconds(50);
    /// How long the database may stay too busy to commit before giving up.
    Clock::duration giveUpAfter = std::chrono::seconds(30);
  };

  /// `query` names the table and the values that make rows repeats;
  /// `dataVersion` is PRAGMA data_version from when the table was read;
  /// `order` is the order this writer asks of the queue (in stripes where
  /// an index is in the cursor's key order, and then no range is deleted at
  /// once).
  SqliteDeletionWriter(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                       std::int64_t dataVersion, RowOrder order, bool returnRows);
  ~SqliteDeletionWriter() override;

  void SetLimits(const Limits& limits) { limits_ = limits; }
  /// The order in which this writer takes the deletions, for the queue.
  const RowOrder& Order() const { return order_; }
  /// The pass's pacing with the file's numbers.
  DeletionPacingLimits Pacing() const;

  void StartJournal(DeletionJournal& journal) override;
  bool Begin() override;
  BatchWritten Write(std::span<const RecordedDeletion> batch, bool alone, Clock::time_point stopAt,
                     DeletionTransaction& transaction) override;
  bool Commit() override;
  void Undo() noexcept override;
  std::optional<Failure> GiveUp(Clock::duration busyFor, const CursorCounts& counts) override;

 private:
  /// What deleting one row, or one range of neighbouring rows, came to.
  enum class Step {
    Applied,    ///< deleted, or left as the checks require; counted in the transaction
    NotARange,  ///< other rows lie among the range's: nothing was done
    Busy,       ///< another program kept a lock too long: the transaction is to be undone
    Refused,    ///< a rule of the database refused the deletion: `refusal_` holds why
  };
  /// How long each statement of a transaction, and its commit, waits for
  /// other connections' locks, in milliseconds.
  int LockWaitMs() const;
  /// The last position of the range of neighbouring rows of `batch` that
  /// starts at position `first` (`first` itself when there is none).
  size_t RangeEnd(const GuardedDelete& guarded, std::span<const RecordedDeletion> batch, size_t first) const;
  /// Deletes the rows at positions `first` to `last` of `batch` in one statement.
  Step DeleteRange(GuardedDelete& guarded, std::span<const RecordedDeletion> batch, size_t first, size_t last,
                   DeletionTransaction& transaction);
  /// Deletes the row `d`, at position `at` of its batch, as far as the checks
  /// allow.
  Step DeleteRow(GuardedDelete& guarded, const RecordedDeletion& d, size_t at, DeletionTransaction& transaction);

  sqlite::Connection& connection_;
  Text tableName_;
  std::int64_t dataVersion_;
  RowOrder order_;
  Limits limits_;
  /// Once set, every deletion checks its row (see GuardedDelete).
  bool tableChanged_;
  /// Deletes a row by its identity alone, while the table is as read.
  std::unique_ptr<GuardedDelete> byIdentity_;
  /// Deletes a row only while the row it repeats still holds its values.
  std::unique_ptr<GuardedDelete> checkingKeptRow_;
  std::optional<sqlite::Transaction> transaction_;
  std::optional<Failure> refusal_;
  /// The tables that refer to the row last left for that reason.
  std::vector<Text> referencedBy_;
};

}  // namespace sqlite
