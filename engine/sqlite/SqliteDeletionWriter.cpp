#include "engine/sqlite/SqliteDeletionWriter.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/DeletionTransaction.h"
#include "engine/sqlite/GuardedDelete.h"

namespace sqlite {

namespace {

/// How often, in statements, a transaction looks at the clock.
constexpr size_t kClockEvery = 16;
/// The most neighbouring rows deleted by one statement.
constexpr size_t kLongestRange = 1024;
/// The pause before another try while other programs keep the deletions
/// from committing.
constexpr auto kBusyPause = std::chrono::milliseconds(100);

}  // namespace

SqliteDeletionWriter::SqliteDeletionWriter(sqlite::Connection& connection, const SelectQuery& query,
                                           const Text& rowIdName, std::int64_t dataVersion, RowOrder order,
                                           bool returnRows)
    : connection_(connection),
      tableName_(query.tableName),
      dataVersion_(dataVersion),
      order_(order),
      // A trigger may change rows within this connection's own transactions,
      // which PRAGMA data_version does not tell: then every deletion checks.
      tableChanged_(HasTriggers(connection, query.tableName)) {
  std::vector<Reference> references = FindReferences(connection, query.tableName);
  // A trigger that may keep a row is asked once per row, and a row it kept
  // counted apart.
  const bool mayKeep = !TriggersThatMayKeep(connection, query.tableName).empty();
  byIdentity_ = std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::None, references,
                                                returnRows, mayKeep);
  checkingKeptRow_ = std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::Values,
                                                     std::move(references), returnRows, mayKeep);
}

SqliteDeletionWriter::~SqliteDeletionWriter() = default;

DeletionPacingLimits SqliteDeletionWriter::Pacing() const {
  DeletionPacingLimits pacing;
  pacing.maxHold = limits_.maxLock;
  pacing.minGap = limits_.minGap;
  pacing.longerGapAfterOverrun = true;
  // The clock ends each transaction: the count only bounds it after one
  // that tried too many, and then grows back by an eighth at a time.
  pacing.share = 2;
  pacing.growth = 1.125;
  pacing.retryPause = kBusyPause;
  pacing.mostRetryPause = kBusyPause;
  pacing.giveUpAfter = limits_.giveUpAfter;
  return pacing;
}

int SqliteDeletionWriter::LockWaitMs() const {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.commitWait).count());
}

void SqliteDeletionWriter::StartJournal(DeletionJournal& journal) {
  journal.Start(tableName_, byIdentity_->ReturnedColumns(), byIdentity_->IdentityColumn());
}

bool SqliteDeletionWriter::Begin() {
  try {
    transaction_.emplace(connection_, "Cannot delete the repeated rows of " + tableName_, LockWaitMs());
    return true;
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureKind::EngineBusy) return false;  // another program is writing: later
    throw;
  }
}

bool SqliteDeletionWriter::Commit() {
  const bool committed = transaction_->Commit(LockWaitMs());
  transaction_.reset();
  return committed;
}

void SqliteDeletionWriter::Undo() noexcept {
  if (transaction_) transaction_->RollBack();
  transaction_.reset();
}

std::optional<Failure> SqliteDeletionWriter::GiveUp(Clock::duration busyFor, const CursorCounts& counts) {
  return SqliteFailure(SQLITE_BUSY,
                       "Cannot delete the repeated rows of " + tableName_ + ": other programs kept reading " +
                           connection_.Path() + " for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(busyFor).count()) +
                           " seconds, so the deletions could not be committed. " + std::to_string(counts.deleted) +
                           " repeated rows were deleted before that. Run the program again when the database "
                           "is less busy.");
}

BatchWritten SqliteDeletionWriter::Write(std::span<const RecordedDeletion> batch, bool /*alone*/,
                                         Clock::time_point stopAt, DeletionTransaction& transaction) {
  using Then = BatchWritten::Then;
  // While no other connection has committed since the table was read, it is
  // exactly as read, apart from what this cursor deleted.
  if (!tableChanged_ && connection_.DataVersion() != dataVersion_) tableChanged_ = true;
  GuardedDelete& guarded = tableChanged_ ? *checkingKeptRow_ : *byIdentity_;
  const std::int64_t spillsBefore = connection_.CacheSpills();
  size_t i = 0;
  bool afterRange = false;
  for (size_t steps = 0; i < batch.size(); ++i, ++steps) {
    // The clock is read every few rows, and after each range of them; the
    // transaction stops early enough for its commit to end within the
    // lock's time.
    if (i > 0 && (afterRange || steps % kClockEvery == 0) && Clock::now() >= stopAt) {
      BatchWritten written = BatchWritten::Ended(Then::Commit, i);
      written.timeUp = true;
      return written;
    }
    const size_t last = RangeEnd(guarded, batch, i);
    Step step = last > i ? DeleteRange(guarded, batch, i, last, transaction) : Step::NotARange;
    afterRange = step == Step::Applied;
    if (afterRange) {
      i = last;
    } else if (step == Step::NotARange) {
      step = DeleteRow(guarded, batch[i], i, transaction);
    }
    if (step == Step::Busy) return BatchWritten::Ended(Then::TryLater, i);
    // The failed statement undid its own work only: commit the deletions
    // before it. Unless the refusal undid the whole transaction (a
    // trigger's RAISE(ROLLBACK)): then none of them stays.
    if (step == Step::Refused)
      return BatchWritten::RefusedAt(sqlite3_get_autocommit(connection_.Handle()) ? Then::RefusedWhole : Then::Refused,
                                     i, std::move(refusal_));
    // A statement that SQLite could not give the exclusive lock in time:
    // the changed pages outgrew the page cache, and SQLite wanted to write
    // some of them to the file before the commit, while readers were in.
    // SQLite goes on without the lock but keeps it half taken (new readers
    // are turned away) until the transaction ends: undo at once, and try
    // again later with fewer deletions (more come back as transactions fit).
    if (transaction_->GaveUpWaiting()) {
      BatchWritten written = BatchWritten::Ended(Then::TryLater, i + 1);
      written.tooMany = connection_.CacheSpills() != spillsBefore;
      return written;
    }
  }
  return BatchWritten::Ended(Then::Commit, i);
}

size_t SqliteDeletionWriter::RangeEnd(const GuardedDelete& guarded, std::span<const RecordedDeletion> batch,
                                      size_t first) const {
  // Neighbouring rows that are all to go are deleted by one statement, when
  // nothing else lies among them. Not where an index is in key order: the
  // rows then come in key order within their stripe.
  size_t last = first;
  if (!guarded.CanDeleteRanges() || !order_.NeighboursTogether()) return last;
  while (last + 1 < batch.size() && last + 1 - first < kLongestRange && batch[last + 1].rowId == batch[last].rowId + 1)
    ++last;
  return last;
}

SqliteDeletionWriter::Step SqliteDeletionWriter::DeleteRange(GuardedDelete& guarded,
                                                             std::span<const RecordedDeletion> batch, size_t first,
                                                             size_t last, DeletionTransaction& transaction) {
  bool deleted = false;
  try {
    deleted = guarded.DeleteRange(batch[first].rowId, batch[last].rowId, static_cast<std::int64_t>(last - first + 1),
                                  [&](const std::vector<DbValue>& row) { transaction.AddRow(row, first, last); });
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureKind::EngineBusy) return Step::Busy;
    throw;
  }
  if (!deleted) return Step::NotARange;
  transaction.Counts().deleted += static_cast<std::int64_t>(last - first + 1);
  return Step::Applied;
}

SqliteDeletionWriter::Step SqliteDeletionWriter::DeleteRow(GuardedDelete& guarded, const RecordedDeletion& d, size_t at,
                                                           DeletionTransaction& transaction) {
  referencedBy_.clear();
  GuardedDelete::Result result;
  try {
    result = guarded.Delete(
        d.rowId, d.keptRowId, [&](const std::vector<DbValue>& row) { transaction.AddRow(row, at, at); }, referencedBy_);
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureKind::EngineBusy) return Step::Busy;
    if (failure.Kind() != FailureKind::EngineConstraint) throw;
    refusal_ = failure;
    return Step::Refused;
  }
  CursorCounts& counts = transaction.Counts();
  switch (result) {
    case GuardedDelete::Result::Deleted: ++counts.deleted; break;
    case GuardedDelete::Result::LeftChanged: ++counts.leftChanged; break;
    case GuardedDelete::Result::LeftByDatabase: ++counts.leftByDatabase; break;
    case GuardedDelete::Result::LeftReferenced:
      ++counts.leftReferenced;
      for (const Text& table : referencedBy_) ++counts.leftReferencedBy[table];
      break;
  }
  return Step::Applied;
}

}  // namespace sqlite
