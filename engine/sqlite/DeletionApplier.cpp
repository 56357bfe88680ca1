#include "engine/sqlite/DeletionApplier.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/sqlite/GuardedDelete.h"

namespace sqlite {

namespace {

/// How often, in statements, a transaction looks at the clock.
constexpr size_t kClockEvery = 16;
/// The most neighbouring rows deleted by one statement.
constexpr size_t kLongestRange = 1024;

}  // namespace

/// What one transaction did, counted apart until it is committed.
struct DeletionApplier::Outcome {
  CursorCounts counts;
  std::optional<Failure> refusal;
  /// The refusal undid the whole transaction (a trigger's RAISE(ROLLBACK)).
  bool undone = false;
};

/// Where a pass stopped: every deletion before `appliedThrough` is
/// committed; a refusal names the deletion at `refusedAt`.
struct DeletionApplier::PassEnd {
  size_t appliedThrough = 0;
  std::optional<Failure> refusal;
  size_t refusedAt = 0;
};

/// Where a transaction's statements stopped: the first place not applied
/// (after a refusal, the refused deletion's); and whether the transaction
/// is to be committed, undone because others kept it from going on, or was
/// undone whole by a refusal.
struct DeletionApplier::Written {
  enum class Then { Commit, Undo, UndoneByRefusal };
  size_t stop = 0;
  Then then = Then::Commit;
};

DeletionApplier::DeletionApplier(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                                 std::int64_t dataVersion, const RecordsetOptions& options)
    : connection_(connection),
      tableName_(query.tableName),
      options_(options),
      dataVersion_(dataVersion),
      // A trigger may change rows within this connection's own transactions,
      // which PRAGMA data_version does not tell: then every deletion checks.
      tableChanged_(HasTriggers(connection, query.tableName)) {
  std::vector<Reference> references = FindReferences(connection, query.tableName);
  const bool returnRows = options.journal != nullptr;
  // A trigger that may keep a row is asked once per row, and a row it kept
  // counted apart.
  const bool mayKeep = !TriggersThatMayKeep(connection, query.tableName).empty();
  byIdentity_ = std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::None, references,
                                                returnRows, mayKeep);
  checkingKeptRow_ = std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::Values,
                                                     std::move(references), returnRows, mayKeep);
}

DeletionApplier::~DeletionApplier() = default;

void DeletionApplier::ApplyAllQuietly(DeletionQueue& queue) noexcept {
  try {
    ApplyAll(queue);
  } catch (...) {
    queue.Clear();
  }
}

void DeletionApplier::ApplyAll(DeletionQueue& queue) {
  try {
    for (DeletionQueue::Stretch stretch = queue.Next(); !stretch.deletions.empty(); stretch = queue.Next())
      ApplyStretch(stretch.deletions, stretch.inStripes, ProgressOf(stretch));
  } catch (...) {
    // What was not applied is dropped: those rows are repeats still there.
    stretch_ = {};
    queue.Clear();
    throw;
  }
}

DeletionApplier::Progress DeletionApplier::ProgressOf(const DeletionQueue::Stretch& stretch) const {
  if (!options_.progress || (stretch.before == 0 && stretch.deletions.size() == stretch.total))
    return options_.progress;
  // The deletions come a stretch at a time: progress counts them all.
  const auto before = static_cast<double>(stretch.before);
  const auto size = static_cast<double>(stretch.deletions.size());
  const auto total = static_cast<double>(stretch.total);
  return [progress = options_.progress, before, size, total](const CursorProgress& p) {
    progress(CursorProgress{p.phase, p.fraction < 0 ? p.fraction : (before + p.fraction * size) / total});
  };
}

void DeletionApplier::ApplyStretch(std::span<const Deletion> deletions, bool inStripes, const Progress& progress) {
  stretch_ = deletions;
  stretchInStripes_ = inStripes;
  journaledThrough_ = 0;
  StartJournal();
  pacing_.NotBusy();
  const PassEnd end = ApplyPass(0, stretch_.size(), &progress);
  if (end.refusal) {
    // A refusal that undid its whole transaction undid the deletions before
    // it too: apply exactly those again (none otherwise), then report it.
    const PassEnd again = ApplyPass(end.appliedThrough, end.refusedAt, nullptr);
    if (again.refusal) throw *again.refusal;
    throw *end.refusal;
  }
  stretch_ = {};
  if (progress) progress(CursorProgress{CursorProgress::Phase::Deleting, 1.0});
}

void DeletionApplier::StartJournal() {
  if (options_.journal && !journalStarted_) {
    options_.journal->Start(tableName_, byIdentity_->ReturnedColumns(), byIdentity_->IdentityColumn());
    journalStarted_ = true;
  }
}

DeletionApplier::PassEnd DeletionApplier::ApplyPass(size_t next, size_t end, const Progress* between) {
  while (next < end) {
    if (between) {
      if (*between)
        (*between)(CursorProgress{CursorProgress::Phase::Deleting,
                                  static_cast<double>(next) / static_cast<double>(stretch_.size())});
      if (options_.checkpoint) options_.checkpoint();
    }
    pacing_.WaitForGap();
    Outcome outcome;
    const size_t done = ApplyOne(next, end, outcome);
    if (done == next && !outcome.refusal) {
      WaitWhileBusy();
      continue;
    }
    pacing_.NotBusy();
    counts_ += outcome.counts;
    if (outcome.refusal) return PassEnd{outcome.undone ? next : done, std::move(outcome.refusal), done};
    next = done;
  }
  return PassEnd{next, std::nullopt, next};
}

void DeletionApplier::WaitWhileBusy() {
  const std::optional<Clock::duration> busyFor = pacing_.PauseWhileBusy();
  if (!busyFor) return;
  throw SqliteFailure(SQLITE_BUSY,
                      "Cannot delete the repeated rows of " + tableName_ + ": other programs kept reading " +
                          connection_.Path() + " for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*busyFor).count()) +
                          " seconds, so the deletions could not be committed. " + std::to_string(counts_.deleted) +
                          " repeated rows were deleted before that. Run the program again when the database "
                          "is less busy.");
}

size_t DeletionApplier::ApplyOne(size_t next, size_t end, Outcome& outcome) {
  const Clock::time_point start = Clock::now();
  std::optional<sqlite::Transaction> transaction = Begin();
  if (!transaction) return next;  // another program is writing: later
  const size_t stopBefore = pacing_.StopBefore(next, end);
  const Written written = WriteDeletions(*transaction, next, stopBefore, start, outcome);
  switch (written.then) {
    case Written::Then::Undo:
      // A try that other programs kept from going on is undone whole and
      // made again later (as ApplyPass does when this returns `next`).
      transaction->RollBack();
      outcome = Outcome{};
      pacing_.Undone(start);
      return next;
    case Written::Then::UndoneByRefusal:
      outcome.undone = true;
      outcome.counts = CursorCounts{};
      transaction->RollBack();
      return written.stop;
    case Written::Then::Commit: break;
  }
  if (!Commit(*transaction, start)) {
    outcome = Outcome{};
    return next;
  }
  if (stopBefore < end && written.stop == stopBefore) pacing_.FilledCap();
  return written.stop;
}

std::optional<sqlite::Transaction> DeletionApplier::Begin() {
  try {
    return std::optional<sqlite::Transaction>(std::in_place, connection_,
                                              "Cannot delete the repeated rows of " + tableName_, pacing_.LockWaitMs());
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureNumber::EngineBusy) return std::nullopt;
    throw;
  }
}

DeletionApplier::Written DeletionApplier::WriteDeletions(sqlite::Transaction& transaction, size_t next,
                                                         size_t stopBefore, Clock::time_point start, Outcome& outcome) {
  // While no other connection has committed since the table was read, it is
  // exactly as read, apart from what this cursor deleted.
  if (!tableChanged_ && connection_.DataVersion() != dataVersion_) tableChanged_ = true;
  GuardedDelete& guarded = tableChanged_ ? *checkingKeptRow_ : *byIdentity_;
  const std::int64_t spillsBefore = connection_.CacheSpills();
  // Stop early enough for the commit to end within the lock budget.
  const Clock::time_point stopAt = pacing_.StopAt(start);
  size_t i = next;
  bool afterRun = false;
  for (size_t steps = 0; i < stopBefore; ++i, ++steps) {
    // The clock is read every few rows, and after each run of them.
    if (i > next && (afterRun || steps % kClockEvery == 0) && Clock::now() >= stopAt) break;
    const size_t last = RunEnd(guarded, i, stopBefore);
    Step step = last > i ? DeleteRun(guarded, i, last, outcome) : Step::NotARun;
    afterRun = step == Step::Applied;
    if (afterRun) {
      i = last;
    } else if (step == Step::NotARun) {
      step = DeleteRow(guarded, i, outcome);
    }
    if (step == Step::Busy) return Written{i, Written::Then::Undo};
    // The failed statement undid its own work only: commit the deletions
    // before it. Unless the refusal undid the whole transaction (a
    // trigger's RAISE(ROLLBACK)): then none of them stays.
    if (step == Step::Refused)
      return Written{
          i, sqlite3_get_autocommit(connection_.Handle()) ? Written::Then::UndoneByRefusal : Written::Then::Commit};
    // A statement that SQLite could not give the exclusive lock in time:
    // the changed pages outgrew the page cache, and SQLite wanted to write
    // some of them to the file before the commit, while readers were in.
    // SQLite goes on without the lock but keeps it half taken (new readers
    // are turned away) until the transaction ends: undo at once, and try
    // again later with fewer deletions (more come back as transactions fit).
    if (transaction.GaveUpWaiting()) {
      if (connection_.CacheSpills() != spillsBefore) pacing_.Outgrew(i + 1 - next);
      return Written{i, Written::Then::Undo};
    }
  }
  return Written{i, Written::Then::Commit};
}

bool DeletionApplier::Commit(sqlite::Transaction& transaction, Clock::time_point start) {
  if (options_.journal) options_.journal->Sync();
  const Clock::time_point committing = Clock::now();
  const bool committed = transaction.Commit(pacing_.LockWaitMs());
  pacing_.CommitEnded(start, committing, committed);
  return committed;
}

size_t DeletionApplier::RunEnd(const GuardedDelete& guarded, size_t first, size_t stopBefore) const {
  // Neighbouring rows that are all to go are deleted by one statement, when
  // nothing else lies among them. Not where an index is in key order: the
  // rows then come in key order within their stripe.
  size_t last = first;
  if (!guarded.CanDeleteRanges() || stretchInStripes_) return last;
  while (last + 1 < stopBefore && last + 1 - first < kLongestRange &&
         stretch_[last + 1].rowId == stretch_[last].rowId + 1)
    ++last;
  return last;
}

DeletionApplier::Step DeletionApplier::DeleteRun(GuardedDelete& guarded, size_t first, size_t last, Outcome& outcome) {
  bool deleted = false;
  try {
    deleted = guarded.RunRange(stretch_[first].rowId, stretch_[last].rowId, static_cast<std::int64_t>(last - first + 1),
                               [&](const std::vector<DbValue>& row) {
                                 if (options_.journal && first >= journaledThrough_) options_.journal->Add(row);
                               });
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureNumber::EngineBusy) return Step::Busy;
    throw;
  }
  if (!deleted) return Step::NotARun;
  if (options_.journal) journaledThrough_ = std::max(journaledThrough_, last + 1);
  outcome.counts.deleted += static_cast<std::int64_t>(last - first + 1);
  return Step::Applied;
}

DeletionApplier::Step DeletionApplier::DeleteRow(GuardedDelete& guarded, size_t at, Outcome& outcome) {
  const Deletion& d = stretch_[at];
  referencedBy_.clear();
  GuardedDelete::Result result;
  try {
    result = guarded.Run(
        d.rowId, d.keptRowId,
        [&](const std::vector<DbValue>& row) {
          if (options_.journal && at >= journaledThrough_) options_.journal->Add(row);
        },
        referencedBy_);
  } catch (const Failure& failure) {
    if (failure.Kind() == FailureNumber::EngineBusy) return Step::Busy;
    if (failure.Kind() != FailureNumber::EngineConstraint) throw;
    outcome.refusal = failure;
    return Step::Refused;
  }
  if (options_.journal) journaledThrough_ = std::max(journaledThrough_, at + 1);
  switch (result) {
    case GuardedDelete::Result::Deleted: ++outcome.counts.deleted; break;
    case GuardedDelete::Result::LeftChanged: ++outcome.counts.leftChanged; break;
    case GuardedDelete::Result::KeptByDatabase: ++outcome.counts.keptByDatabase; break;
    case GuardedDelete::Result::KeptReferenced:
      ++outcome.counts.keptReferenced;
      for (const Text& table : referencedBy_) ++outcome.counts.keptReferencedBy[table];
      break;
  }
  return Step::Applied;
}

}  // namespace sqlite
