#pragma once
/// What an engine gives the shared deletion pass (engine/DeletionPass.h): a
/// transaction at a time, the deletion of a batch in it, saying which rows
/// went (with their values, for the restore file) and which stayed and why,
/// and its commit. Each engine's writer header says where its database
/// differs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/Engine.h"

class DeletionTransaction;

/// How a writer's statements on a batch ended, and what becomes of their
/// transaction.
struct BatchWritten {
  enum class Then {
    Commit,        ///< The first `done` deletions were made, or left as their checks require.
    TryLater,      ///< Others kept a lock too long: undo, and try the batch again after a pause.
    Again,         ///< Undo, and make the batch again at once (the writer changed its way).
    Refused,       ///< The database refused deletion `done`: commit those before it, then raise `refusal`.
    RefusedWhole,  ///< A refusal undid the whole transaction (see DeletionWriter::Write).
    Left,          ///< Undo: the deletions stay, as the writer counted them (a lone row still locked).
  };
  Then then = Then::Commit;
  size_t done = 0;
  std::optional<Failure> refusal;
  /// With Commit: the writer stopped before the batch's end for its time.
  bool timeUp = false;
  /// With TryLater: the batch tried more deletions than the database could
  /// hold back; the next batches take half of `done`.
  bool tooMany = false;

  static BatchWritten Ended(Then then, size_t done) {
    BatchWritten written;
    written.then = then;
    written.done = done;
    return written;
  }
  static BatchWritten RefusedAt(Then then, size_t done, std::optional<Failure> refusal) {
    BatchWritten written = Ended(then, done);
    written.refusal = std::move(refusal);
    return written;
  }
};

template <typename Deletion>
class DeletionWriter {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeletionWriter() = default;

  /// Tells the journal, once, the table and the values each row carries.
  virtual void StartJournal(DeletionJournal& journal) = 0;
  /// Begins a transaction; false when another program is writing (the
  /// batch is tried again after a pause).
  virtual bool Begin() = 0;
  /// Deletes what it can of `batch`, in order, in the transaction begun,
  /// until `stopAt` where the writer stops for its time; gives each row it
  /// deletes to `transaction` and counts what it did there. `alone` is a
  /// deletion tried by itself after its batch could not be made: the
  /// writer makes it in its plainest way, and a refusal of it says which
  /// row it was. RefusedWhole names the refused deletion in `done` and its
  /// failure, or, where the writer cannot tell which deletion it was,
  /// `done` is the batch's size and the pass makes each alone.
  virtual BatchWritten Write(std::span<const Deletion> batch, bool alone, Clock::time_point stopAt,
                             DeletionTransaction& transaction) = 0;
  /// Commits the transaction; false when others kept the commit from being
  /// made (the transaction is then undone).
  virtual bool Commit() = 0;
  /// Undoes the transaction begun, if any; raises nothing.
  virtual void Undo() noexcept = 0;
  /// The failure that ends the pass once others kept every try from going
  /// on for `busyFor` (`counts` is what was applied), or nothing when the
  /// batch is then made a deletion at a time, leaving a row still locked
  /// for the next repair.
  virtual std::optional<Failure> GiveUp(Clock::duration busyFor, const CursorCounts& counts) = 0;
};
