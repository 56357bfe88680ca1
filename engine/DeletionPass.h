#pragma once
/// The deletion pass both engines share: the deletions a cursor recorded
/// wait in one queue (engine/DeletionQueue.h), in the order the engine's
/// writer asks for, and are applied a batch at a time, each batch one
/// transaction (engine/DeletionTransaction.h) through the writer
/// (engine/DeletionWriter.h), paced so that others never wait long
/// (engine/DeletionPacing.h). The pass owns the restore file's groups (the
/// journal is started once; the rows of a batch go to it, synced, before
/// its commit), the outcome of each batch and the counts.
///
/// A batch that others kept from going on is undone and tried again after a
/// pause; when they keep doing so, the writer says whether the pass ends or
/// makes the batch a deletion at a time (a row still locked is then left).
/// When the database refuses a deletion, those before it stay committed,
/// none after it is applied, and the refusal is raised.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/CursorWalk.h"
#include "engine/DeletionPacing.h"
#include "engine/DeletionQueue.h"
#include "engine/DeletionTransaction.h"
#include "engine/DeletionWriter.h"
#include "engine/Engine.h"
#include "engine/StepClock.h"

/// The options' progress, as a share of every deletion being applied where
/// `before` and `size` of `total` are only part of them.
std::function<void(const CursorProgress&)> ProgressOfPart(const std::function<void(const CursorProgress&)>& progress,
                                                          size_t before, size_t size, size_t total);

template <typename Deletion, typename Order>
class DeletionPass {
 public:
  using Clock = DeletionPacing::Clock;
  using Queue = DeletionQueue<Deletion, Order>;

  DeletionPass(DeletionWriter<Deletion>& writer, Order order, const RecordsetOptions& options)
      : writer_(writer), queue_(std::move(order)), options_(options) {}
  DeletionPass(const DeletionPass&) = delete;
  DeletionPass& operator=(const DeletionPass&) = delete;

  Queue& Waiting() { return queue_; }
  const Queue& Waiting() const { return queue_; }
  void SetPacing(const DeletionPacingLimits& limits) { pacing_.SetLimits(limits); }

  /// Records a deletion; true when the queue is full and the deletions are
  /// to be applied now.
  bool Add(const Deletion& deletion) { return queue_.Add(deletion); }

  /// Applies and commits every deletion waiting, a stretch of the queue at a
  /// time. When the database refuses one, the deletions applied before it
  /// stay committed, none after it is applied, and the refusal is raised;
  /// any other failure undoes only the transaction being written. A Failure
  /// raised by the options' checkpoint (between transactions) stops here
  /// too. Whatever was not applied is dropped from the queue.
  void ApplyAll() {
    const StepTimer timing("pass: its own work (progress, pacing)");
    try {
      for (auto stretch = queue_.Next(); !stretch.deletions.empty(); stretch = queue_.Next())
        ApplyStretch(stretch.deletions,
                     ProgressOfPart(options_.progress, stretch.before, stretch.deletions.size(), stretch.total));
    } catch (...) {
      // What was not applied is dropped: those rows are repeats still there.
      queue_.Clear();
      throw;
    }
  }

  /// ApplyAll for a cursor that is going away: raises nothing.
  void ApplyAllQuietly() noexcept {
    try {
      ApplyAll();
    } catch (...) {
      queue_.Clear();
    }
  }

  /// What was applied so far (neither rows read nor deletions made are
  /// counted here).
  const CursorCounts& Counts() const { return counts_; }

 private:
  using Progress = std::function<void(const CursorProgress&)>;
  using Result = DeletionTransaction::Result;

  /// What one batch came to.
  struct Outcome {
    Result result = Result::TryLater;
    BatchWritten written;
  };

  void ApplyStretch(std::span<const Deletion> deletions, const Progress& progress) {
    if (options_.journal && !journalStarted_) {
      writer_.StartJournal(*options_.journal);
      journalStarted_ = true;
    }
    pacing_.NotBusy();
    for (size_t next = 0; next < deletions.size();) next = ApplyBatch(deletions, next, progress);
    if (progress) progress(CursorProgress{CursorProgress::Phase::Deleting, 1.0});
  }

  /// Applies one batch from `next` on, with its tries, each after the
  /// progress and the checkpoint; returns where the next batch starts.
  size_t ApplyBatch(std::span<const Deletion> deletions, size_t next, const Progress& progress) {
    const size_t rows = std::min(pacing_.BatchRows(), deletions.size() - next);
    const std::span<const Deletion> batch = deletions.subspan(next, rows);
    const Clock::time_point firstTry = Clock::now();
    size_t handed = 0;
    for (int tries = 1;; ++tries) {
      if (progress)
        progress(CursorProgress{CursorProgress::Phase::Deleting,
                                static_cast<double>(next) / static_cast<double>(deletions.size())});
      if (options_.checkpoint) options_.checkpoint();
      {
        const StepTimer timing("batch: pause before it");
        pacing_.WaitForGap();
      }
      const Outcome outcome = Try(batch, false, handed);
      switch (outcome.result) {
        case Result::Committed:
          pacing_.Committed(outcome.written.done, firstTry, outcome.written.timeUp, rows == pacing_.BatchRows());
          return next + outcome.written.done;
        case Result::Again: --tries; continue;
        case Result::Refused:
          if (outcome.written.then == BatchWritten::Then::Refused) throw *outcome.written.refusal;
          // The refusal undid the deletions before it too: make exactly
          // those again, each alone, then report it (or, where the writer
          // cannot tell which it was, the refusal of the one alone).
          MakeAlone(batch.first(outcome.written.done));
          if (outcome.written.refusal) throw *outcome.written.refusal;
          MakeAlone(batch.subspan(outcome.written.done));
          pacing_.MadeAlone(rows);
          return next + rows;
        case Result::TryLater: break;
      }
      const std::optional<Clock::duration> busyFor = pacing_.PauseAfterConflict(tries);
      if (busyFor) {
        if (std::optional<Failure> failure = writer_.GiveUp(*busyFor, counts_)) throw *failure;
        // One at a time, in order: a row still locked is left.
        MakeAlone(batch);
        pacing_.MadeAlone(rows);
        return next + rows;
      }
    }
  }

  /// Makes each of `deletions` in a transaction of its own; a row still
  /// locked is left, a refusal raised.
  void MakeAlone(std::span<const Deletion> deletions) {
    for (size_t at = 0; at < deletions.size(); ++at) {
      if (options_.checkpoint) options_.checkpoint();
      size_t handed = 0;
      for (int tries = 1;; ++tries) {
        pacing_.WaitForGap();
        const Outcome outcome = Try(deletions.subspan(at, 1), true, handed);
        if (outcome.result == Result::Committed) break;
        if (outcome.result == Result::Again) continue;
        if (outcome.result == Result::Refused) throw *outcome.written.refusal;
        const std::optional<Clock::duration> busyFor = pacing_.PauseAfterConflict(tries);
        if (!busyFor) continue;
        if (std::optional<Failure> failure = writer_.GiveUp(*busyFor, counts_)) throw *failure;
        // A colleague holds the row: it is left for the next repair.
        ++counts_.leftChanged;
        break;
      }
    }
  }

  /// One transaction over `batch`: begun, written and ended. `handed`
  /// tells how many of the batch's first deletions earlier tries gave the
  /// restore file, and grows with this one's.
  Outcome Try(std::span<const Deletion> batch, bool alone, size_t& handed) {
    const Clock::time_point start = Clock::now();
    Outcome outcome;
    if (!writer_.Begin()) return outcome;
    DeletionTransaction transaction([this] { return writer_.Commit(); }, [this] { writer_.Undo(); }, options_.journal,
                                    handed);
    StepTimer writing("batch: the writer's own work");
    outcome.written = writer_.Write(batch, alone, pacing_.StopAt(start), transaction);
    writing.End();
    handed = transaction.HandedThrough();
    outcome.result = transaction.End(outcome.written);
    switch (outcome.result) {
      case Result::Committed:
      case Result::Refused:
        if (outcome.written.then == BatchWritten::Then::RefusedWhole) break;
        if (outcome.written.then == BatchWritten::Then::Left) {
          pacing_.NotBusy();
          counts_ += transaction.Counts();
          break;
        }
        pacing_.CommitEnded(start, transaction.Committing(), true);
        pacing_.NotBusy();
        counts_ += transaction.Counts();
        break;
      case Result::TryLater:
        if (outcome.written.then == BatchWritten::Then::TryLater) {
          pacing_.Undone(start, outcome.written.tooMany, outcome.written.done);
        } else {
          pacing_.CommitEnded(start, transaction.Committing(), false);
        }
        break;
      case Result::Again: break;
    }
    return outcome;
  }

  DeletionWriter<Deletion>& writer_;
  Queue queue_;
  RecordsetOptions options_;
  DeletionPacing pacing_;
  CursorCounts counts_;
  bool journalStarted_ = false;
};
