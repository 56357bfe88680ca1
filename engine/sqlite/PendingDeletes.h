#pragma once
/// Deletions made through a cursor, gathered while it walks and applied
/// afterwards in row-identity order, so that each page of the table is
/// written about once however the repeats lie. (Where an index is in the
/// cursor's key order, in stripes of row order each taken in key order, so
/// that the index's pages are not all written in every transaction.)
///
/// A deletion is 16 bytes: the row's identity and that of the row it
/// repeats (the last row the cursor passed without deleting it). Beyond a
/// million of them, they wait in a temporary file, sorted in runs, and are
/// applied a stretch of row order at a time, so that memory does not grow
/// with the table and each page is still written about once. They are
/// applied in short write transactions with pauses between them, so that
/// other programs never wait long for the database. While no other
/// connection has committed since the cursor read the table, the table is
/// exactly as read and a row is deleted by its identity alone; once one has,
/// each row is deleted only while the row it repeats still exists and holds
/// the same values as the row. A row that rows of another table refer
/// to through a declared foreign key is never deleted. A crash can undo at
/// most the transaction being written, which brings back repeats only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/Engine.h"
#include "engine/SelectQuery.h"
#include "engine/sort/IdSorter.h"
#include "engine/sqlite/SqliteHandles.h"

namespace sqlite {

class GuardedDelete;

class PendingDeletes {
 public:
  using Clock = std::chrono::steady_clock;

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
    /// Deletions gathered before they are applied, while the walk goes on.
    size_t maxPending = size_t{1} << 28;
    /// Of those, the most kept in memory: the others wait in a temporary
    /// file, and they are applied this many at a time (a quarter as many
    /// where an index is in key order).
    size_t maxInMemory = size_t{1} << 20;
  };

  /// `query` names the table and the values that make rows repeats;
  /// `dataVersion` is PRAGMA data_version from when the table was read.
  PendingDeletes(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                 std::int64_t dataVersion, const RecordsetOptions& options);
  ~PendingDeletes();
  PendingDeletes(const PendingDeletes&) = delete;
  PendingDeletes& operator=(const PendingDeletes&) = delete;

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// Makes room for up to `rows` deletions at once (address space only:
  /// memory is taken as deletions come), so that the list never has to be
  /// copied while it grows.
  void Expect(std::int64_t rows);

  /// Records the deletion of `rowId`, a repeat of `keptRowId` (the same
  /// identity: a repeat of no row). Applies what has gathered when the list
  /// is full.
  void Add(std::int64_t rowId, std::int64_t keptRowId);

  /// Applies and commits every recorded deletion, in row-identity order (or
  /// in stripes, see above). When the database refuses one, the deletions
  /// applied before it stay committed, none after it is applied, and the
  /// refusal is raised; any other failure undoes only the transaction being
  /// written. A Failure raised by the options' checkpoint (between
  /// transactions) stops here too.
  void ApplyAll();

  /// ApplyAll for a cursor that is going away: raises nothing.
  void ApplyAllQuietly() noexcept;

  /// What was applied so far (rows read is not counted here).
  const CursorCounts& Counts() const { return counts_; }

  /// The most bytes the gathered deletions took at once: those in memory
  /// with their places in the order, and the buffers of those waiting in
  /// the temporary file.
  size_t MostHeldBytes() const;

 private:
  using Deletion = RecordedDeletion;
  struct Outcome;
  /// Where a pass over the deletions stopped (see ApplyPass).
  struct PassEnd;
  /// What deleting one row, or one run of neighbouring rows, came to.
  enum class Step {
    Applied,  ///< deleted, or left as the checks require; counted in the outcome
    NotARun,  ///< other rows lie among the run's: nothing was done
    Busy,     ///< another program kept a lock too long: the transaction is to be undone
    Refused,  ///< a rule of the database refused the deletion: the outcome holds why
  };
  /// How the transactions so far used the write lock: the pause before the
  /// next one and where it stops follow from it.
  struct LockTiming {
    /// When the last transaction ended (committed, undone, or not committed).
    Clock::time_point lastEnd{};
    /// How long the last transaction that committed or was undone held it.
    Clock::duration lastHold{};
    /// What a commit costs, as the last one took.
    Clock::duration commitCost = std::chrono::milliseconds(15);
  };

  /// Sets order_: the order in which to apply pending_.
  void Order();
  /// Opens the restore file's part for this table, once.
  void StartJournal();

  /// Applies the deletions at places `next` to `end` of the order, one
  /// transaction after another, until all are applied or one is refused.
  /// With `betweenTransactions`, reports progress and runs the options'
  /// checkpoint before each transaction.
  PassEnd ApplyPass(size_t next, size_t end, bool betweenTransactions);
  /// After a try that other programs kept from committing: waits for them,
  /// and raises once they have done so for longer than giveUpAfter in a row.
  void WaitWhileBusy();
  /// Sleeps until the write lock has been free long enough after the last
  /// transaction for others to take it.
  void WaitForGap() const;

  /// Applies deletions from `next` on (up to `end`) in one transaction;
  /// returns where the next transaction starts, or `next` when it could not
  /// commit. After a refusal, returns the refused deletion's place.
  size_t ApplyOne(size_t next, size_t end, Outcome& outcome);
  /// Begins a write transaction whose statements wait for locks no longer
  /// than its commit does; nothing when another program is writing.
  std::optional<sqlite::Transaction> Begin();
  /// The last place of the run of neighbouring rows that starts at place
  /// `first` and ends before `stopBefore` (`first` itself when there is none).
  size_t RunEnd(const GuardedDelete& guarded, size_t first, size_t stopBefore) const;
  /// Deletes the rows at places `first` to `last` in one statement.
  Step DeleteRun(GuardedDelete& guarded, size_t first, size_t last, Outcome& outcome);
  /// Deletes the row at place `at`, as far as the checks allow.
  Step DeleteRow(GuardedDelete& guarded, size_t at, Outcome& outcome);
  /// Adds what a committed transaction did to the counts.
  void CountCommitted(const CursorCounts& counts);
  /// Applies what is gathered in memory.
  void ApplyGathered();
  /// Writes the deletions in memory to the temporary file as a run in row
  /// order.
  void Spill();
  /// Takes the next stretch of row order from the temporary file into
  /// memory, in the order the deletions were made; false at the end.
  bool Refill();

  sqlite::Connection& connection_;
  Text tableName_;
  RecordsetOptions options_;
  std::int64_t dataVersion_;
  /// Once set, every deletion checks its row (see GuardedDelete).
  bool tableChanged_ = false;
  std::unique_ptr<GuardedDelete> fast_;
  std::unique_ptr<GuardedDelete> checked_;
  Limits limits_;

  std::vector<Deletion> pending_;
  size_t mostGathered_ = 0;
  /// The deletions beyond those in memory, and the most it and a stretch
  /// taken from it held.
  std::unique_ptr<keysort::IdSorter> spilled_;
  size_t mostSpilledHeld_ = 0;
  size_t mostStretchBytes_ = 0;
  /// Places in pending_, in the order they are applied.
  std::vector<std::uint32_t> order_;
  /// An index of the table starts with the order's first column.
  bool keyIndexed_ = false;
  CursorCounts counts_;
  /// How many deletions, in the order applied, were given to the journal
  /// (a transaction tried again does not give them twice).
  size_t journaledThrough_ = 0;
  bool journalStarted_ = false;
  /// The most deletions one transaction applies: halved when the pages a
  /// transaction changed outgrew the page cache while readers kept SQLite
  /// from writing them out, raised again slowly after transactions that
  /// fit.
  size_t mostPerTransaction_ = SIZE_MAX;
  LockTiming timing_;
  /// Since when other programs have kept every try from committing (or the
  /// epoch when the last try committed).
  Clock::time_point busySince_{};
  /// The tables that refer to the row last kept for that reason.
  std::vector<Text> referencedBy_;
};

}  // namespace sqlite
