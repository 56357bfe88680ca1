#pragma once
/// One transaction of deletions, as a value that decides its own fate: it
/// takes the rows its writer deletes and what it counts, and when it ends,
/// either commits, the restore file's group of its rows synced first, or
/// undoes it, with one result. Its rows go to the restore file as they come
/// (which keeps them in its own compact form until the sync): a group whose
/// commit could not be made holds rows that are still there, which a
/// restore refuses as taken IDs, and a try made again of the same batch does
/// not give them twice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/DeletionWriter.h"
#include "engine/Engine.h"

class DeletionTransaction {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result {
    Committed,  ///< Its deletions are made and in the restore file (or left, as its writer counted them).
    TryLater,   ///< Undone: others kept it from going on or from committing.
    Again,      ///< Undone, to be made again at once.
    Refused,    ///< The database refused a deletion (see `refusal`).
  };

  /// For `commit` and `undo` (a writer's); its rows go to `journal` where
  /// there is one, but those of the first `handedBefore` deletions of its
  /// batch, which an earlier try of the batch gave it.
  DeletionTransaction(std::function<bool()> commit, std::function<void()> undo, DeletionJournal* journal,
                      size_t handedBefore = 0);
  /// Undoes the transaction unless it ended.
  ~DeletionTransaction();
  DeletionTransaction(const DeletionTransaction&) = delete;
  DeletionTransaction& operator=(const DeletionTransaction&) = delete;

  /// Whether its rows go anywhere: without a restore file, a writer need
  /// not make them.
  bool CollectsRows() const { return journal_ != nullptr; }
  /// A row about to be deleted, every value as stored, for the deletions
  /// `first` to `last` of the batch (unknown: kUnknown, and then the row
  /// always goes).
  static constexpr size_t kUnknown = SIZE_MAX;
  void AddRow(const std::vector<DbValue>& row, size_t first = kUnknown, size_t last = kUnknown);
  /// How many of the batch's first deletions have their rows in the
  /// restore file, for a try made again.
  size_t HandedThrough() const { return handedThrough_; }
  /// What its deletions came to, counted apart until it commits.
  CursorCounts& Counts() { return counts_; }
  const CursorCounts& Counts() const { return counts_; }

  /// Ends it as `written` says: commits (the rows to the restore file,
  /// synced, first) or undoes it. When it commits after a refusal, or a
  /// refusal undid it, the result is Refused.
  Result End(const BatchWritten& written);
  /// When the commit began, and whether it was made, once End tried it.
  Clock::time_point Committing() const { return committing_; }

 private:
  std::function<bool()> commit_;
  std::function<void()> undo_;
  DeletionJournal* journal_;
  size_t handedBefore_;
  size_t handedThrough_;
  CursorCounts counts_;
  bool ended_ = false;
  Clock::time_point committing_{};
};
