#include "engine/sqlite/PendingDeletes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

#include "engine/sqlite/GuardedDelete.h"

namespace sqlite {

namespace {

/// How often, in statements, a transaction looks at the clock.
constexpr size_t kClockEvery = 16;
constexpr auto kOverGap = std::chrono::milliseconds(60);
constexpr auto kLongGap = std::chrono::milliseconds(110);
constexpr auto kBusyPause = std::chrono::milliseconds(100);
/// Stripes of the deletions when an index is in key order: about
/// sqrt(deletions / kStripeScale) of them (see PendingDeletes::Order).
constexpr double kStripeScale = 20000;
constexpr size_t kSmallestStripe = 4096;
constexpr size_t kMostStripes = 64;
/// The most neighbouring rows deleted by one statement.
constexpr size_t kLongestRange = 1024;

bool IsBusy(long code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

/// How long each statement of a transaction, and its commit, waits for
/// other connections' locks.
int LockWaitMs(const PendingDeletes::Limits& limits) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limits.commitWait).count());
}

}  // namespace

/// What one transaction did, counted apart until it is committed.
struct PendingDeletes::Outcome {
  CursorCounts counts;
  std::optional<Failure> refusal;
  /// The refusal undid the whole transaction (a trigger's RAISE(ROLLBACK)).
  bool undone = false;
};

/// Where a pass stopped: every deletion before `appliedThrough` is
/// committed; a refusal names the deletion at `refusedAt`.
struct PendingDeletes::PassEnd {
  size_t appliedThrough = 0;
  std::optional<Failure> refusal;
  size_t refusedAt = 0;
};

PendingDeletes::PendingDeletes(sqlite::Connection& connection, const SelectQuery& query, const Text& rowIdName,
                               std::int64_t dataVersion, const RecordsetOptions& options)
    : connection_(connection), tableName_(query.tableName), options_(options), dataVersion_(dataVersion) {
  std::vector<Reference> references = FindReferences(connection, query.tableName);
  // Is there an index whose first column is the order's first?
  if (!query.orderColumns.empty() && !query.orderColumns[0].empty()) {
    sqlite::Statement indexed(
        connection,
        "SELECT 1 FROM pragma_index_list(?1, 'main') AS l, pragma_index_info(l.name, 'main') AS i "
        "WHERE i.seqno = 0 AND i.name = ?2 COLLATE NOCASE",
        "Cannot look up the indexes of " + tableName_);
    sqlite::ResetOnExit reset(indexed);
    indexed.Bind(1, sqlite::Value{query.tableName});
    indexed.Bind(2, sqlite::Value{query.orderColumns[0]});
    keyIndexed_ = indexed.Step();
  }
  // A trigger may change rows within this connection's own transactions,
  // which PRAGMA data_version does not tell: then every deletion checks.
  {
    sqlite::Statement triggers(connection, "SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger'",
                               "Cannot look up the triggers of " + tableName_);
    sqlite::ResetOnExit reset(triggers);
    triggers.Step();
    tableChanged_ = triggers.ColumnInt64(0) > 0;
  }
  const bool returnRows = options.journal != nullptr;
  fast_ =
      std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::None, references, returnRows);
  checked_ = std::make_unique<GuardedDelete>(connection, query, rowIdName, GuardedDelete::Check::Values,
                                             std::move(references), returnRows);
}

PendingDeletes::~PendingDeletes() = default;

void PendingDeletes::Expect(std::int64_t rows) {
  pending_.reserve(std::min(static_cast<size_t>(std::max<std::int64_t>(rows, 0)),
                            std::min(limits_.maxPending, limits_.maxInMemory)));
}

void PendingDeletes::Add(std::int64_t rowId, std::int64_t keptRowId) {
  pending_.push_back(Deletion{rowId, keptRowId});
  mostGathered_ = std::max(mostGathered_, pending_.size());
  ++counts_.deletesMade;
  const size_t gathered = pending_.size() + (spilled_ ? static_cast<size_t>(spilled_->Count()) : 0);
  if (gathered >= limits_.maxPending) {
    ApplyAll();
  } else if (pending_.size() >= limits_.maxInMemory) {
    Spill();
  }
}

size_t PendingDeletes::MostHeldBytes() const {
  return mostGathered_ * (sizeof(Deletion) + sizeof(std::uint32_t)) +
         std::max(mostSpilledHeld_, spilled_ ? spilled_->MostHeldBytes() : 0) + mostStretchBytes_;
}

void PendingDeletes::Spill() {
  if (pending_.empty()) return;
  // Reading back a run takes 1 MiB at most, or what the deletions in memory take.
  if (!spilled_)
    spilled_ = std::make_unique<keysort::IdSorter>(
        keysort::IdSorter::Options{std::min(size_t{1} << 20, limits_.maxInMemory * sizeof(Deletion))});
  // A deletion's number in the order made keeps that order for Refill.
  const auto first = static_cast<std::uint64_t>(spilled_->Count());
  order_.resize(pending_.size());
  std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return pending_[a].rowId < pending_[b].rowId; });
  for (const std::uint32_t at : order_)
    spilled_->Add(keysort::IdSorter::Record{pending_[at].rowId, pending_[at].keptRowId, first + at});
  spilled_->EndRun();
  pending_.clear();
  order_.clear();
}

bool PendingDeletes::Refill() {
  pending_.clear();
  keysort::IdSorter::Record record;
  if (!keyIndexed_) {
    while (pending_.size() < limits_.maxInMemory && spilled_->Next(record))
      pending_.push_back(Deletion{record.id, record.other});
    return !pending_.empty();
  }
  // Order wants them in the order they were made (the keys'): a quarter as
  // many, for the numbers that tell that order.
  std::vector<keysort::IdSorter::Record> stretch;
  stretch.reserve(std::max<size_t>(1, limits_.maxInMemory / 4));
  mostStretchBytes_ = std::max(mostStretchBytes_, stretch.capacity() * sizeof(keysort::IdSorter::Record));
  while (stretch.size() < stretch.capacity() && spilled_->Next(record)) stretch.push_back(record);
  std::sort(stretch.begin(), stretch.end(), [](const keysort::IdSorter::Record& a, const keysort::IdSorter::Record& b) {
    return a.sequence < b.sequence;
  });
  for (const keysort::IdSorter::Record& r : stretch) pending_.push_back(Deletion{r.id, r.other});
  return !pending_.empty();
}

void PendingDeletes::Order() {
  // pending_ is in the order the deletions were made, which is the order of
  // the cursor's keys. Applied in row order, neighbouring rows share pages
  // and each page of the table is written about once.
  order_.resize(pending_.size());
  std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  if (!keyIndexed_ || order_.size() < 2 * kSmallestStripe) {
    // Only row order counts: sort the deletions themselves, which is
    // several times faster than sorting places through them.
    std::sort(pending_.begin(), pending_.end(), [](const Deletion& a, const Deletion& b) { return a.rowId < b.rowId; });
    return;
  }
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return pending_[a].rowId < pending_[b].rowId; });
  // An index in key order: rows deleted in row order touch its pages all
  // over, in every transaction. So cut the row order into stripes and go
  // through each stripe in key order: a transaction then touches the pages
  // of one stripe of the table and of one stretch of the index. More stripes
  // write the index more often, fewer write the table more often.
  const size_t stripes = std::clamp<size_t>(
      static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(order_.size()) / kStripeScale))), 1, kMostStripes);
  const size_t length = (order_.size() + stripes - 1) / stripes;
  for (size_t first = 0; first < order_.size(); first += length) {
    const auto end = order_.begin() + static_cast<std::ptrdiff_t>(std::min(order_.size(), first + length));
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(first), end);
  }
}

void PendingDeletes::ApplyAllQuietly() noexcept {
  try {
    ApplyAll();
  } catch (...) {
    pending_.clear();
  }
}

void PendingDeletes::ApplyAll() {
  if (!spilled_) {
    ApplyGathered();
    return;
  }
  // Some wait in the temporary file: those in memory join them, and all are
  // applied a stretch of row order at a time. Progress counts them all.
  const auto progress = options_.progress;
  try {
    Spill();
    const double total = static_cast<double>(spilled_->Count());
    double applied = 0;
    while (Refill()) {
      const double stretch = static_cast<double>(pending_.size());
      if (progress) {
        options_.progress = [&, stretch](const CursorProgress& p) {
          progress(CursorProgress{p.phase, p.fraction < 0 ? p.fraction : (applied + p.fraction * stretch) / total});
        };
      }
      ApplyGathered();
      applied += stretch;
    }
  } catch (...) {
    options_.progress = progress;
    mostSpilledHeld_ = std::max(mostSpilledHeld_, spilled_->MostHeldBytes());
    spilled_.reset();
    pending_.clear();
    throw;
  }
  options_.progress = progress;
  mostSpilledHeld_ = std::max(mostSpilledHeld_, spilled_->MostHeldBytes());
  spilled_.reset();
}

void PendingDeletes::ApplyGathered() {
  if (pending_.empty()) return;
  Order();
  journaledThrough_ = 0;
  StartJournal();
  busySince_ = {};
  try {
    const PassEnd end = ApplyPass(0, pending_.size(), true);
    if (end.refusal) {
      // A refusal that undid its whole transaction undid the deletions
      // before it too: apply exactly those again (none otherwise), then
      // report it.
      const PassEnd again = ApplyPass(end.appliedThrough, end.refusedAt, false);
      if (again.refusal) throw *again.refusal;
      throw *end.refusal;
    }
  } catch (...) {
    // What was not applied is dropped: those rows are repeats still there.
    pending_.clear();
    order_.clear();
    throw;
  }
  pending_.clear();
  order_.clear();
  if (options_.progress) options_.progress(CursorProgress{CursorProgress::Phase::Deleting, 1.0});
}

void PendingDeletes::StartJournal() {
  // The restore file starts before any transaction: it may read the
  // database on a connection of its own, which must not wait while this one
  // holds the write lock.
  if (options_.journal && !journalStarted_) {
    options_.journal->Start(tableName_, fast_->ReturnedColumns());
    journalStarted_ = true;
  }
}

PendingDeletes::PassEnd PendingDeletes::ApplyPass(size_t next, size_t end, bool betweenTransactions) {
  while (next < end) {
    if (betweenTransactions) {
      if (options_.progress)
        options_.progress(CursorProgress{CursorProgress::Phase::Deleting,
                                         static_cast<double>(next) / static_cast<double>(pending_.size())});
      if (options_.checkpoint) options_.checkpoint();
    }
    WaitForGap();
    Outcome outcome;
    const size_t done = ApplyOne(next, end, outcome);
    if (done == next && !outcome.refusal) {
      WaitWhileBusy();
      continue;
    }
    busySince_ = {};
    CountCommitted(outcome.counts);
    if (outcome.refusal) return PassEnd{outcome.undone ? next : done, std::move(outcome.refusal), done};
    next = done;
  }
  return PassEnd{next, std::nullopt, next};
}

void PendingDeletes::WaitWhileBusy() {
  const Clock::time_point now = Clock::now();
  if (busySince_ == Clock::time_point{}) busySince_ = now;
  if (now - busySince_ > limits_.giveUpAfter) {
    throw Failure(SQLITE_BUSY,
                  "Cannot delete the repeated rows of " + tableName_ + ": other programs kept reading " +
                      connection_.Path() + " for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - busySince_).count()) +
                      " seconds, so the deletions could not be committed. " + std::to_string(counts_.deleted) +
                      " repeated rows were deleted before that. Run the program again when the database is "
                      "less busy.");
  }
  std::this_thread::sleep_for(kBusyPause);
}

void PendingDeletes::WaitForGap() const {
  if (timing_.lastEnd == Clock::time_point{}) return;
  // After a hold that ran over, others waiting for the lock retry less
  // often: stay out long enough for one of their tries.
  Clock::duration gap = limits_.minGap;
  if (timing_.lastHold > limits_.maxLock + limits_.maxLock / 2) {
    gap = kLongGap;
  } else if (timing_.lastHold > limits_.maxLock) {
    gap = kOverGap;
  }
  std::this_thread::sleep_until(timing_.lastEnd + gap);
}

void PendingDeletes::CountCommitted(const CursorCounts& counts) { counts_ += counts; }

size_t PendingDeletes::ApplyOne(size_t next, size_t end, Outcome& outcome) {
  const Clock::time_point start = Clock::now();
  std::optional<sqlite::Transaction> transaction = Begin();
  if (!transaction) return next;  // another program is writing: later
  // A try that other programs kept from going on is undone whole and made
  // again later (as ApplyPass does when this returns `next`).
  auto undo = [&] {
    transaction->RollBack();
    outcome = Outcome{};
    timing_.lastEnd = Clock::now();
    timing_.lastHold = timing_.lastEnd - start;
    return next;
  };
  // While no other connection has committed since the table was read, it is
  // exactly as read, apart from what this cursor deleted.
  if (!tableChanged_ && connection_.DataVersion() != dataVersion_) tableChanged_ = true;
  GuardedDelete& guarded = tableChanged_ ? *checked_ : *fast_;
  const std::int64_t spillsBefore = connection_.CacheSpills();

  // Stop early enough for the commit to end within the lock budget, and at
  // the most deletions a transaction may now apply.
  const Clock::time_point stopAt = start + limits_.maxLock - timing_.commitCost;
  const size_t stopBefore = end - next > mostPerTransaction_ ? next + mostPerTransaction_ : end;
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
    if (step == Step::Busy) return undo();
    if (step == Step::Refused) {
      // The failed statement undid its own work only: commit the deletions
      // before it. Unless the refusal undid the whole transaction (a
      // trigger's RAISE(ROLLBACK)): then none of them stays.
      if (!sqlite3_get_autocommit(connection_.Handle())) break;
      outcome.undone = true;
      outcome.counts = CursorCounts{};
      transaction->RollBack();
      return i;
    }
    // A statement that SQLite could not give the exclusive lock in time:
    // the changed pages outgrew the page cache, and SQLite wanted to write
    // some of them to the file before the commit, while readers were in.
    // SQLite goes on without the lock but keeps it half taken (new readers
    // are turned away) until the transaction ends: undo at once, and try
    // again later with fewer deletions (more come back as transactions fit).
    if (transaction->GaveUpWaiting()) {
      if (connection_.CacheSpills() != spillsBefore) mostPerTransaction_ = std::max<size_t>(1, (i + 1 - next) / 2);
      return undo();
    }
  }

  if (options_.journal) options_.journal->Sync();
  const Clock::time_point committing = Clock::now();
  const bool committed = transaction->Commit(LockWaitMs(limits_));
  timing_.lastEnd = Clock::now();
  if (!committed) {
    outcome = Outcome{};
    return next;
  }
  timing_.commitCost =
      std::clamp<Clock::duration>(timing_.lastEnd - committing, std::chrono::milliseconds(2), limits_.maxLock / 2);
  timing_.lastHold = timing_.lastEnd - start;
  // A transaction that the cap ended, within its time: the cap may grow
  // again (readers may have gone, the rows ahead may change fewer pages).
  if (stopBefore < end && i == stopBefore) mostPerTransaction_ += std::max<size_t>(1, mostPerTransaction_ / 8);
  return i;
}

std::optional<sqlite::Transaction> PendingDeletes::Begin() {
  try {
    return std::optional<sqlite::Transaction>(std::in_place, connection_,
                                              "Cannot delete the repeated rows of " + tableName_, LockWaitMs(limits_));
  } catch (const Failure& failure) {
    if (IsBusy(failure.Number())) return std::nullopt;
    throw;
  }
}

size_t PendingDeletes::RunEnd(const GuardedDelete& guarded, size_t first, size_t stopBefore) const {
  // Neighbouring rows that are all to go are deleted by one statement, when
  // nothing else lies among them. Not where an index is in key order: the
  // rows then come in key order within their stripe.
  size_t last = first;
  if (!guarded.CanDeleteRanges() || keyIndexed_) return last;
  while (last + 1 < stopBefore && last + 1 - first < kLongestRange &&
         pending_[order_[last + 1]].rowId == pending_[order_[last]].rowId + 1)
    ++last;
  return last;
}

PendingDeletes::Step PendingDeletes::DeleteRun(GuardedDelete& guarded, size_t first, size_t last, Outcome& outcome) {
  bool deleted = false;
  try {
    deleted = guarded.RunRange(pending_[order_[first]].rowId, pending_[order_[last]].rowId,
                               static_cast<std::int64_t>(last - first + 1), [&](const std::vector<DbValue>& row) {
                                 if (options_.journal && first >= journaledThrough_) options_.journal->Add(row);
                               });
  } catch (const Failure& failure) {
    if (IsBusy(failure.Number())) return Step::Busy;
    throw;
  }
  if (!deleted) return Step::NotARun;
  if (options_.journal) journaledThrough_ = std::max(journaledThrough_, last + 1);
  outcome.counts.deleted += static_cast<std::int64_t>(last - first + 1);
  return Step::Applied;
}

PendingDeletes::Step PendingDeletes::DeleteRow(GuardedDelete& guarded, size_t at, Outcome& outcome) {
  const Deletion& d = pending_[order_[at]];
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
    if (IsBusy(failure.Number())) return Step::Busy;
    if ((failure.Number() & 0xff) != SQLITE_CONSTRAINT) throw;
    outcome.refusal = failure;
    return Step::Refused;
  }
  if (options_.journal) journaledThrough_ = std::max(journaledThrough_, at + 1);
  switch (result) {
    case GuardedDelete::Result::Deleted: ++outcome.counts.deleted; break;
    case GuardedDelete::Result::LeftChanged: ++outcome.counts.leftChanged; break;
    case GuardedDelete::Result::KeptReferenced:
      ++outcome.counts.keptReferenced;
      for (const Text& table : referencedBy_) ++outcome.counts.keptReferencedBy[table];
      break;
  }
  return Step::Applied;
}

}  // namespace sqlite
