#include "engine/postgres/PgDeletionWriter.h"

#include <libpq-fe.h>

#include <algorithm>
#include <tuple>

#include "engine/DeletionTransaction.h"
#include "engine/StepClock.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

/// The deletions held in memory: as many as 4 MB hold (about 87 000); more
/// wait in the queue's temporary file.
constexpr size_t kWaitingInMemory = (size_t{4} << 20) / sizeof(VersionedDeletion);

/// How many batches may find, at the places they read, rows other than the
/// ones read there (the table was rewritten meanwhile, by VACUUM FULL,
/// CLUSTER or the like) before the rest of the pass stops using places and
/// finds every row by its identity and values.
constexpr int kMostMoved = 3;

}  // namespace

PgDeletionWriter::PgDeletionWriter(Connection& connection, const PgDeletePlan& plan)
    : connection_(connection),
      table_(plan.Table()),
      delete_(connection, plan),
      placeDelete_(connection, plan),
      leftRows_(connection, plan) {}

PgDeletionWriter::~PgDeletionWriter() = default;

size_t PgDeletionWriter::WaitingInMemory() { return kWaitingInMemory; }

DeletionPacingLimits PgDeletionWriter::Pacing() const {
  DeletionPacingLimits pacing;
  pacing.maxHold = limits_.maxHold;
  // The next transaction takes as many rows as fit in three quarters of
  // the longest hold at the pace just seen (the rest is room for a slower
  // moment of the server's), growing at most fourfold at a time.
  pacing.share = 0.75;
  pacing.growth = 4;
  pacing.firstBatchRows = 256;
  pacing.maxBatchRows = limits_.maxBatchRows;
  // A colleague holds one of the rows: let them finish first.
  pacing.retryPause = std::chrono::milliseconds(10);
  pacing.mostRetryPause = std::chrono::milliseconds(100);
  pacing.retries = limits_.retries;
  return pacing;
}

bool PlaceOrder::Before(const VersionedDeletion& a, const VersionedDeletion& b) {
  const auto key = [](const VersionedDeletion& d) {
    return std::make_tuple(d.kept.PlaceNumber(), d.kept.tableoid, d.row.PlaceNumber(), d.row.tableoid, d.rowId);
  };
  return key(a) < key(b);
}

void PlaceOrder::Arrange(std::vector<VersionedDeletion>& stretch, std::vector<std::uint32_t>&) const {
  std::sort(stretch.begin(), stretch.end(),
            [](const VersionedDeletion& a, const VersionedDeletion& b) { return Before(a, b); });
}

void PgDeletionWriter::StartJournal(DeletionJournal& journal) {
  journal.Start(table_.name, delete_.ReturnedColumns(), Text());
}

// The BEGIN goes with the batch's statements (Write), whose failures it shares.
bool PgDeletionWriter::Begin() { return true; }

void PgDeletionWriter::Undo() noexcept {
  const StepTimer timing("batch: undone");
  if (transaction_) transaction_->RollBack();
  transaction_.reset();
}

std::optional<Failure> PgDeletionWriter::GiveUp(Clock::duration, const CursorCounts&) {
  return std::nullopt;  // one at a time: a row still locked is left
}

std::vector<Statement> PgDeletionWriter::SetUpTransaction() const {
  // For this transaction alone: how long a row lock is waited for, and
  // plans that find rows by place whatever the statistics say (no
  // sequential scan), with no compiling of them (which the cost that turns
  // sequential scans off could otherwise start, for longer than a batch).
  return {{Text(kOnPrimary) + "SELECT set_config('lock_timeout', $1, true), set_config('enable_seqscan', 'off', true), "
                              "set_config('jit', 'off', true)",
           {std::to_string(limits_.lockTimeoutMs)}}};
}

void PgDeletionWriter::Collect(const PGresult* deleted, int first, DeletionTransaction& transaction) {
  std::vector<DbValue> values;
  for (int row = 0; row < PQntuples(deleted); ++row) {
    values.clear();
    for (int c = first; c < PQnfields(deleted); ++c) values.push_back(ValueOf(deleted, row, c));
    transaction.AddRow(values);
  }
}

bool PgDeletionWriter::DeleteAndCollect(std::span<const VersionedDeletion> batch, bool byPlace, const Text& doing,
                                        DeletionTransaction& transaction) {
  CursorCounts& counts = transaction.Counts();
  std::vector<pg::Result> placed;
  std::vector<RecordedDeletion> checked;
  if (byPlace) {
    // The lock of the rows repeated and the deletions go in one round trip,
    // unless a try so made found a row repeated changed.
    const bool together = !stepwiseOnce_;
    stepwiseOnce_ = false;
    PgPlaceDelete::Done done = placeDelete_.Delete(batch, doing, together);
    if (done.stepwise) {
      // Its repeats went with the others: undone, and made again with the
      // deletions waiting for the lock's answer.
      stepwiseOnce_ = true;
      return false;
    }
    if (done.moved) {
      // Undone: made again by identity and values.
      ++moved_;
      byIdentityOnce_ = true;
      return false;
    }
    placed = std::move(done.deleted);
    for (const VersionedDeletion& d : done.left) checked.push_back({d.rowId, d.keptRowId});
    // A row tried by place that a trigger left is not asked again by
    // identity (its trigger would run twice); the others are checked.
    std::vector<std::int64_t> triedIds;
    for (const VersionedDeletion& d : done.tried) triedIds.push_back(d.rowId);
    StepTimer lookingUp("batch: rows left by triggers, looked up");
    const std::set<std::int64_t> leftByTrigger = leftRows_.Find(triedIds, doing);
    lookingUp.End();
    counts.leftByDatabase += static_cast<std::int64_t>(leftByTrigger.size());
    for (const VersionedDeletion& d : done.tried)
      if (!leftByTrigger.contains(d.rowId)) checked.push_back({d.rowId, d.keptRowId});
  } else {
    for (const VersionedDeletion& d : batch) checked.push_back({d.rowId, d.keptRowId});
  }
  for (const pg::Result& gone : placed) counts.deleted += PQntuples(gone.get());
  // What changed since the read, checked by identity and values.
  pg::Result gone;
  if (!checked.empty()) {
    StepTimer checking("batch: checked by identity and values");
    gone = delete_.Delete(checked.data(), checked.size(), doing);
    checking.End();
    const std::int64_t deleted = PQntuples(gone.get());
    counts.deleted += deleted;
    auto left = static_cast<std::int64_t>(checked.size()) - deleted;
    if (left > 0 && leftRows_.Possible()) {
      std::vector<std::int64_t> ids;
      for (const RecordedDeletion& d : checked) ids.push_back(d.rowId);
      const StepTimer lookingUp("batch: rows left by triggers, looked up");
      const auto leftByTrigger = static_cast<std::int64_t>(leftRows_.Find(ids, doing).size());
      counts.leftByDatabase += leftByTrigger;
      left -= leftByTrigger;
    }
    const StepTimer counting("batch: rows left, counted");
    if (left > 0) delete_.CountLeft(checked.data(), checked.size(), left, doing, counts);
  }
  if (transaction.CollectsRows() && counts.deleted > 0) {
    const StepTimer timing("batch: restore file written");
    for (const pg::Result& rows : placed) Collect(rows.get(), PgPlaceDelete::Leading(), transaction);
    if (gone) Collect(gone.get(), 0, transaction);
  }
  return true;
}

BatchWritten PgDeletionWriter::Write(std::span<const VersionedDeletion> batch, bool alone, Clock::time_point,
                                     DeletionTransaction& transaction) {
  using Then = BatchWritten::Then;
  const Text doing = "Cannot delete repeated rows of " + table_.name;
  // Alone, a deletion goes by identity; a batch by place while places serve.
  const bool byPlace = !alone && !byIdentityOnce_ && limits_.byPlace && table_.placesUsable && moved_ < kMostMoved;
  byIdentityOnce_ = false;
  alone_.reset();
  if (alone) alone_ = batch.front();
  try {
    // Rolled back, and its row locks released, when the pass undoes it.
    // Its BEGIN and settings go with its first statement, in one round trip.
    transaction_.emplace(connection_, doing, Transaction::Kind::ReadCommitted, SetUpTransaction());
    if (!DeleteAndCollect(batch, byPlace, doing, transaction)) return BatchWritten::Ended(Then::Again, 0);
    return BatchWritten::Ended(Then::Commit, batch.size());
  } catch (const pg::NoAnswer& failure) {
    // The connection is closed: the server undoes the transaction.
    transaction_.reset();
    throw failure.Adding("This transaction's deletions were not committed.");
  } catch (const pg::ConnectionLost& failure) {
    // As above, the server undoes the transaction.
    transaction_.reset();
    throw failure.Adding("It was lost before this transaction's commit was sent: its deletions were not committed.");
  } catch (const pg::Error& error) {
    transaction_.reset();
    const Text& state = error.SqlState();
    const bool locked = state == pg::kLockNotAvailable || state == pg::kDeadlock || state == pg::kSerializationFailure;
    if (!alone)
      return locked ? BatchWritten::Ended(Then::TryLater, 0) : BatchWritten::Ended(Then::RefusedWhole, batch.size());
    if (locked) {
      // A colleague holds the row: it is left for the next repair.
      transaction.Counts() = CursorCounts{};
      ++transaction.Counts().leftChanged;
      return BatchWritten::Ended(Then::Left, 1);
    }
    return BatchWritten::RefusedAt(Then::RefusedWhole, 0, Refusal(batch.front(), error));
  }
}

bool PgDeletionWriter::Commit() {
  try {
    transaction_->Commit();
    transaction_.reset();
    return true;
  } catch (const pg::NoAnswer& failure) {
    // The connection is closed: the server undoes the transaction unless
    // it made the commit before it stopped answering.
    transaction_.reset();
    throw failure.Adding(
        "Whether the server made this transaction's commit cannot be told until it answers again; its rows are in "
        "the restore file either way.");
  } catch (const pg::ConnectionLost& failure) {
    // As above, the server undoes the transaction unless the commit was
    // on its way.
    transaction_.reset();
    throw failure.Adding(
        "It was lost once this transaction's commit was sent: whether the server made that commit cannot be "
        "told; its rows are in the restore file either way.");
  } catch (const pg::Error& error) {
    transaction_.reset();
    // Alone, a refusal of the commit names its row; a batch is tried again.
    if (alone_) {
      const Text& state = error.SqlState();
      if (state != pg::kLockNotAvailable && state != pg::kDeadlock && state != pg::kSerializationFailure)
        throw Refusal(*alone_, error);
    }
    return false;
  }
}

Failure PgDeletionWriter::Refusal(const VersionedDeletion& d, const pg::Error& error) const {
  return Failure(error.Kind(), "The database refused to delete row " + std::to_string(d.rowId) + " of " + table_.name +
                                   " (" + error.Description() +
                                   ") The repeats deleted before it stay deleted; none after it was deleted. "
                                   "Ask the administrator about the rule that refused it, then run Twinsweep "
                                   "again.");
}

std::vector<Text> PgDeletionWriter::Plans(std::span<const VersionedDeletion> batch) {
  const Text doing = "Cannot read the plans of deleting repeated rows of " + table_.name;
  Transaction planning(connection_, doing, Transaction::Kind::ReadCommitted, SetUpTransaction());
  return placeDelete_.Plans(batch, doing);
}

}  // namespace pg
