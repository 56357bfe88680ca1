#pragma once
/// How the shared deletion pass (engine/DeletionPass.h) paces its
/// transactions, with each engine's numbers (its writer's limits): how many
/// deletions a batch takes, sized by one rule from the measured time of the
/// last one; how long the database stays free between batches; and how long
/// and how often a batch that others kept from going on is tried again.
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

struct DeletionPacingLimits {
  using Clock = std::chrono::steady_clock;
  /// How long one transaction may hold its locks, commit included.
  Clock::duration maxHold = std::chrono::milliseconds(100);
  /// How long the database stays free after a transaction (longer after a
  /// hold that ran over, when `longerGapAfterOverrun`).
  Clock::duration minGap{};
  bool longerGapAfterOverrun = false;
  /// The batch after one that committed full takes the rows that fit in
  /// `share` of maxHold at its pace, at most `growth` times as many as it
  /// had (one more at least), at most `maxBatchRows`; after one that the
  /// writer stopped for its time, as many as before. After a batch undone for
  /// having tried too many, half of what it tried; after one made a row at a
  /// time, half as many as before.
  double share = 1;
  double growth = 4;
  size_t firstBatchRows = SIZE_MAX;
  size_t maxBatchRows = SIZE_MAX;
  /// After a batch that others kept from going on: the pause before try n
  /// is n times `retryPause`, at most `mostRetryPause`; after `retries`
  /// tries, or once others have done so for longer than `giveUpAfter` in a
  /// row, the pass gives up on the batch.
  Clock::duration retryPause = std::chrono::milliseconds(100);
  Clock::duration mostRetryPause = std::chrono::milliseconds(100);
  int retries = INT_MAX;
  Clock::duration giveUpAfter = std::chrono::hours(24);
};

class DeletionPacing {
 public:
  using Clock = DeletionPacingLimits::Clock;

  void SetLimits(const DeletionPacingLimits& limits);
  const DeletionPacingLimits& Limits() const { return limits_; }

  /// Sleeps until the database has been free long enough after the last
  /// transaction for others to take it.
  void WaitForGap() const;
  /// The most deletions the next batch takes.
  size_t BatchRows() const { return batchRows_; }
  /// When a transaction begun at `start` stops deleting, for its commit to
  /// end within maxHold.
  Clock::time_point StopAt(Clock::time_point start) const { return start + limits_.maxHold - commitCost_; }

  /// A transaction begun at `start` was undone just now, because others
  /// kept it from going on; `tooMany` when it tried more deletions than the
  /// database could hold back (then half of `tried` from now on).
  void Undone(Clock::time_point start, bool tooMany, size_t tried);
  /// The commit, begun at `committing`, of a transaction begun at `start`
  /// ended just now; `committed` tells whether it was made.
  void CommitEnded(Clock::time_point start, Clock::time_point committing, bool committed);
  /// A batch of `rows` (from a batch of at most `limit`) committed; it was
  /// first tried at `firstTry`; `timeUp` when the writer stopped it for its
  /// time, `filled` when it had as many as BatchRows allowed.
  void Committed(size_t rows, Clock::time_point firstTry, bool timeUp, bool filled);
  /// The rows of a batch of `rows` were made one at a time: half as many at
  /// once from now on.
  void MadeAlone(size_t rows);

  /// After a try that others kept from going on (try number `tries` of its
  /// batch): pauses before the next try and gives nothing; or, once the
  /// batch has been tried `retries` times or others have kept every try
  /// from going on for longer than giveUpAfter, gives how long, without
  /// pausing.
  std::optional<Clock::duration> PauseAfterConflict(int tries);
  /// A try committed or was refused: others no longer keep the deletions
  /// waiting.
  void NotBusy() { busySince_ = {}; }

 private:
  DeletionPacingLimits limits_;
  size_t batchRows_ = SIZE_MAX;
  /// When the last transaction ended (committed, undone, or not committed).
  Clock::time_point lastEnd_{};
  /// How long the last transaction that committed or was undone held it.
  Clock::duration lastHold_{};
  /// What a commit costs, as the last one took.
  Clock::duration commitCost_ = std::chrono::milliseconds(15);
  /// Since when others have kept every try from going on (or the epoch when
  /// the last try went on).
  Clock::time_point busySince_{};
};
