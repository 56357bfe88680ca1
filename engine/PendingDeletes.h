#pragma once
/// Deletions made through a cursor, applied to the database in groups.
///
/// One commit, and so one disk sync, per deleted row would make a long pass
/// thousands of times slower than it needs to be. A group gathers the
/// deletions of a few tens of milliseconds and applies them in one short
/// write transaction, in row-identity order (neighbouring rows share pages);
/// between two groups the write lock stays free long enough for others.
/// Each deletion is applied only while its row still holds the values the
/// cursor read, and, when it was made as a repeat of an earlier row, only
/// while that row still holds them too: a group never removes the last row
/// of its values, and a crash can bring back at most the last group.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/SqliteHandles.h"

class PendingDeletes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    /// How long a deletion may wait before its group is applied. Applying
    /// and committing takes the rest of the time until it must be visible.
    Clock::duration maxDelay = std::chrono::milliseconds(40);
    /// How long one group may hold the write lock; the group size follows
    /// from the measured cost of a deletion.
    Clock::duration maxLock = std::chrono::milliseconds(60);
    /// How long the write lock stays free after a commit. Another program
    /// that waits for the lock retries at growing intervals (SQLite's own
    /// waits reach 25 ms, then 50 ms); a shorter pause could slip by between
    /// its tries again and again. After a hold longer than maxLock + minGap
    /// the pause is 110 ms, for programs already at their 100 ms retries.
    Clock::duration minGap = std::chrono::milliseconds(40);
  };

  /// A row to delete: its identity and the values the cursor read, and, when
  /// it repeats an earlier row, that row's identity and values.
  struct Deletion {
    std::int64_t rowId = 0;
    std::vector<sqlite::Value> keys;
    std::optional<std::int64_t> keptRowId;
    std::vector<sqlite::Value> keptKeys;
  };

  /// `deleteSql` deletes the row ?1 if it still holds the values ?2..?n+1,
  /// and if ?n+2 is null or that row still holds the values ?n+3...
  PendingDeletes(sqlite::Connection& connection, const Text& deleteSql, const Text& tableName, size_t keyCount);
  ~PendingDeletes();
  PendingDeletes(const PendingDeletes&) = delete;
  PendingDeletes& operator=(const PendingDeletes&) = delete;

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// Adds a deletion; applies the group when it is full.
  void Add(Deletion deletion);

  /// Applies the group once its oldest deletion has waited long enough.
  void ApplyIfDue();

  /// Applies and commits every pending deletion. When the database refuses
  /// one, the deletions made before it are committed, it and those made
  /// after it are dropped, and the refusal is raised.
  void ApplyAll();

  /// ApplyAll for a cursor that is going away, or a failure that is already
  /// on its way out: raises nothing; what cannot be committed is rolled
  /// back, which only brings back repeats.
  void ApplyAllQuietly() noexcept;

  /// Deletions found changed or already gone when they were applied.
  std::int64_t Skipped() const { return skipped_; }

 private:
  void Bind(const Deletion& deletion);
  /// Applies `group` (given in the order the deletions were made) in one
  /// transaction, in row-identity order, and commits it. A refused deletion
  /// undoes the group; those made before it are applied again, and the
  /// refusal is raised.
  void ApplyGroup(std::vector<Deletion>& group);
  void Commit();
  /// Sleeps until the pause after the last commit is over.
  void WaitForGap() const;
  void RollBack() noexcept;
  size_t GroupCap() const;

  sqlite::Connection& connection_;
  Text tableName_;
  size_t keyCount_;
  sqlite::Statement delete_;
  Limits limits_;
  std::vector<Deletion> pending_;
  Clock::time_point oldest_{};
  Clock::time_point lastCommit_{};
  Clock::duration lastHold_{};
  /// Measured cost of applying one deletion, for the group size.
  double secondsPerDeletion_ = 0;
  std::int64_t skipped_ = 0;
};
