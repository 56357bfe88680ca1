/*
 * Implements the transaction: AddRow passes rows to the journal and tracks how far into the batch
 * they were handed, End picks undo or journal sync then commit, and the destructor undoes any
 * transaction End never reached.
 */
#include "engine/DeletionTransaction.h"

#include <algorithm>

#include "engine/StepClock.h"

DeletionTransaction::DeletionTransaction(std::function<bool()> commit, std::function<void()> undo,
                                         DeletionJournal* journal, size_t handedBefore)
    : commit_(std::move(commit)),
      undo_(std::move(undo)),
      journal_(journal),
      handedBefore_(handedBefore),
      handedThrough_(handedBefore) {}

DeletionTransaction::~DeletionTransaction() {
  // Covers a transaction abandoned before End, such as when Write raised.
  if (!ended_) undo_();
}

void DeletionTransaction::AddRow(const std::vector<DbValue>& row, size_t first, size_t last) {
  if (!journal_) return;
  if (first == kUnknown) {
    journal_->Add(row);
    return;
  }
  // `last` is inclusive: rows for deletions 3 to 5 raise it to at least 6.
  handedThrough_ = std::max(handedThrough_, last + 1);
  // An earlier try of this batch gave these rows already.
  if (first < handedBefore_) return;
  journal_->Add(row);
}

DeletionTransaction::Result DeletionTransaction::End(const BatchWritten& written) {
  using Then = BatchWritten::Then;
  ended_ = true;
  // Undone, yet reported as Committed, since the writer already counted these rows as left.
  if (written.then == Then::Left) {
    undo_();
    return Result::Committed;
  }
  if (written.then != Then::Commit && written.then != Then::Refused) {
    undo_();
    counts_ = CursorCounts{};
    if (written.then == Then::RefusedWhole) return Result::Refused;
    return written.then == Then::Again ? Result::Again : Result::TryLater;
  }
  // Until the commit is made the rows are still there: a group of them is
  // harmless whatever becomes of it.
  try {
    const StepTimer timing("batch: restore file synced");
    if (journal_) journal_->Sync();
  } catch (...) {
    // `ended_` is already set, so the destructor will not undo a second time.
    undo_();
    throw;
  }
  committing_ = Clock::now();
  StepTimer committing("batch: commit");
  if (!commit_()) {
    // The counts are dropped because a failed commit leaves the transaction undone.
    counts_ = CursorCounts{};
    return Result::TryLater;
  }
  return written.then == Then::Refused ? Result::Refused : Result::Committed;
}
