#pragma once
/// Applies the deletions a cursor recorded (DeletionQueue), in the order the
/// queue gives, in short write transactions paced by WriteLockPacing, so
/// that other programs never wait long for the database. While no other
/// connection has committed since the cursor read the table, the table is
/// exactly as read and a row is deleted by its identity alone; once one has,
/// each row is deleted only while the row it repeats still exists and holds
/// the same values as the row (GuardedDelete). A row that rows of another
/// table refer to through a declared foreign key is never deleted. Each row
/// goes to the restore file (the options' journal), which is synced before
/// each commit. A crash can undo at most the transaction being written,
/// which brings back repeats only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/sqlite/DeletionQueue.h"
#include "engine/sqlite/SqliteHandles.h"
#include "engine/sqlite/WriteLockPacing.h"

namespace sqlite {

class GuardedDelete;

class DeletionApplier {
 public:
  /// `query` names the table and the values that make rows repeats;
  /// `dataVersion` is PRAGMA data_version from when the table was read.
  DeletionApplier(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                  std::int64_t dataVersion, const RecordsetOptions& options);
  ~DeletionApplier();
  DeletionApplier(const DeletionApplier&) = delete;
  DeletionApplier& operator=(const DeletionApplier&) = delete;

  void SetLimits(const WriteLockPacing::Limits& limits) { pacing_.SetLimits(limits); }

  /// Applies and commits every deletion waiting in `queue`, a stretch at a
  /// time, each in the order the queue gives. When the database refuses
  /// one, the deletions applied before it stay committed, none after it is
  /// applied, and the refusal is raised; any other failure undoes only the
  /// transaction being written. A Failure raised by the options' checkpoint
  /// (between transactions) stops here too. Whatever was not applied is
  /// dropped from the queue.
  void ApplyAll(DeletionQueue& queue);

  /// ApplyAll for a cursor that is going away: raises nothing.
  void ApplyAllQuietly(DeletionQueue& queue) noexcept;

  /// What was applied so far (neither rows read nor deletions made are
  /// counted here).
  const CursorCounts& Counts() const { return counts_; }

 private:
  using Deletion = RecordedDeletion;
  using Clock = WriteLockPacing::Clock;
  using Progress = std::function<void(const CursorProgress&)>;
  struct Outcome;
  /// Where a pass over the deletions stopped (see ApplyPass).
  struct PassEnd;
  /// Where the statements of one transaction stopped, and what becomes of it.
  struct Written;
  /// What deleting one row, or one run of neighbouring rows, came to.
  enum class Step {
    Applied,  ///< deleted, or left as the checks require; counted in the outcome
    NotARun,  ///< other rows lie among the run's: nothing was done
    Busy,     ///< another program kept a lock too long: the transaction is to be undone
    Refused,  ///< a rule of the database refused the deletion: the outcome holds why
  };

  /// The options' progress, as a share of every deletion being applied
  /// where `stretch` is only part of them.
  Progress ProgressOf(const DeletionQueue::Stretch& stretch) const;
  /// Applies `deletions` in their order (`inStripes`, see
  /// DeletionQueue::Stretch), reporting to `progress`.
  void ApplyStretch(std::span<const Deletion> deletions, bool inStripes, const Progress& progress);
  /// Tells the journal, once, the table and the values each row carries.
  void StartJournal();

  /// Applies the deletions at places `next` to `end` of the stretch, one
  /// transaction after another, until all are applied or one is refused.
  /// With `between`, reports progress to it (where it holds a function)
  /// and runs the options' checkpoint before each transaction.
  PassEnd ApplyPass(size_t next, size_t end, const Progress* between);
  /// After a try that other programs kept from committing: waits for them,
  /// and raises once they have done so for longer than the pacing allows.
  void WaitWhileBusy();

  /// Applies deletions from `next` on (up to `end`) in one transaction;
  /// returns where the next transaction starts, or `next` when it could not
  /// commit. After a refusal, returns the refused deletion's place.
  size_t ApplyOne(size_t next, size_t end, Outcome& outcome);
  /// Begins a write transaction whose statements wait for locks no longer
  /// than its commit does; nothing when another program is writing.
  std::optional<sqlite::Transaction> Begin();
  /// Deletes from `next` on, before `stopBefore`, in `transaction` begun at
  /// `start`, until the pacing's time is up or a statement fails.
  Written WriteDeletions(sqlite::Transaction& transaction, size_t next, size_t stopBefore, Clock::time_point start,
                         Outcome& outcome);
  /// Syncs the journal and commits `transaction`, begun at `start`; false
  /// when readers kept it from committing (it is then rolled back).
  bool Commit(sqlite::Transaction& transaction, Clock::time_point start);
  /// The last place of the run of neighbouring rows that starts at place
  /// `first` and ends before `stopBefore` (`first` itself when there is none).
  size_t RunEnd(const GuardedDelete& guarded, size_t first, size_t stopBefore) const;
  /// Deletes the rows at places `first` to `last` in one statement.
  Step DeleteRun(GuardedDelete& guarded, size_t first, size_t last, Outcome& outcome);
  /// Deletes the row at place `at`, as far as the checks allow.
  Step DeleteRow(GuardedDelete& guarded, size_t at, Outcome& outcome);

  sqlite::Connection& connection_;
  Text tableName_;
  RecordsetOptions options_;
  std::int64_t dataVersion_;
  /// Once set, every deletion checks its row (see GuardedDelete).
  bool tableChanged_;
  /// Deletes a row by its identity alone, while the table is as read.
  std::unique_ptr<GuardedDelete> byIdentity_;
  /// Deletes a row only while the row it repeats still holds its values.
  std::unique_ptr<GuardedDelete> checkingKeptRow_;
  WriteLockPacing pacing_;

  /// The deletions being applied, in their order (within ApplyStretch).
  std::span<const Deletion> stretch_;
  bool stretchInStripes_ = false;
  CursorCounts counts_;
  /// How many deletions of the stretch, in its order, were given to the
  /// journal (a transaction tried again does not give them twice).
  size_t journaledThrough_ = 0;
  bool journalStarted_ = false;
  /// The tables that refer to the row last kept for that reason.
  std::vector<Text> referencedBy_;
};

}  // namespace sqlite
