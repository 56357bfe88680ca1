#pragma once
/// How the deletions' write transactions share the database with other
/// programs: each holds the write lock a short while (at most about 100 ms,
/// commit included, and no more deletions than have lately fitted), the lock
/// then stays free a pause long enough for others waiting to take it, and
/// when others keep every commit from being made, the deletions wait, then
/// give up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sqlite {

class WriteLockPacing {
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
  };

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// How long each statement of a transaction, and its commit, waits for
  /// other connections' locks, in milliseconds.
  int LockWaitMs() const;

  /// Sleeps until the write lock has been free long enough after the last
  /// transaction for others to take it.
  void WaitForGap() const;
  /// When a transaction begun at `start` stops deleting, for its commit to
  /// end within maxLock.
  Clock::time_point StopAt(Clock::time_point start) const;
  /// The place before which a transaction that starts at place `next` of
  /// deletions that end at `end` stops: the most it may now apply.
  size_t StopBefore(size_t next, size_t end) const;

  /// A transaction begun at `start` was rolled back just now, because others
  /// kept it from going on.
  void Undone(Clock::time_point start);
  /// The commit, begun at `committing`, of a transaction begun at `start`
  /// ended just now; `committed` tells whether it was made.
  void CommitEnded(Clock::time_point start, Clock::time_point committing, bool committed);
  /// The pages that `tried` deletions of a transaction changed outgrew the
  /// page cache while readers kept SQLite from writing them out: half as
  /// many at once from now on.
  void Outgrew(size_t tried);
  /// A transaction that StopBefore ended committed within its time: a few
  /// more at once from now on (readers may have gone, the rows ahead may
  /// change fewer pages).
  void FilledCap();

  /// After a try that other programs kept from committing: pauses before
  /// the next try and gives nothing; or, once they have done so for longer
  /// than giveUpAfter in a row, gives how long, without pausing.
  std::optional<Clock::duration> PauseWhileBusy();
  /// A try committed or was refused: others no longer keep the deletions
  /// waiting.
  void NotBusy() { busySince_ = {}; }

 private:
  Limits limits_;
  /// When the last transaction ended (committed, undone, or not committed).
  Clock::time_point lastEnd_{};
  /// How long the last transaction that committed or was undone held it.
  Clock::duration lastHold_{};
  /// What a commit costs, as the last one took.
  Clock::duration commitCost_ = std::chrono::milliseconds(15);
  /// The most deletions one transaction applies: halved when the pages a
  /// transaction changed outgrew the page cache while readers kept SQLite
  /// from writing them out, raised again slowly after transactions that
  /// fit.
  size_t mostPerTransaction_ = SIZE_MAX;
  /// Since when other programs have kept every try from committing (or the
  /// epoch when the last try committed).
  Clock::time_point busySince_{};
};

}  // namespace sqlite
