#include "engine/postgres/PgPendingDeletes.h"

#include <libpq-fe.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

/// The deletions kept in memory: as many as the sorter's two buffers of
/// 4 MB held; more wait in the queue's temporary file.
constexpr size_t kWaitingInMemory = (size_t{8} << 20) / sizeof(VersionedDeletion);

/// How many batches may find, at the places they read, rows other than the
/// ones read there (the table was rewritten meanwhile, by VACUUM FULL,
/// CLUSTER or the like) before the rest of the run stops using places and
/// finds every row by its identity and values.
constexpr int kMostMoved = 3;

}  // namespace

PgPendingDeletes::PgPendingDeletes(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns,
                                   const RecordsetOptions& options)
    : connection_(connection),
      table_(table),
      options_(options),
      delete_(connection, table, keyColumns),
      placeDelete_(connection, table, delete_.References(), delete_.LockKept(), delete_.Returned()),
      kept_(connection, table) {
  DeletionQueue<VersionedDeletion, PlaceOrder>::Limits limits;
  limits.maxPending = SIZE_MAX;  // applied when the walk ends
  limits.maxInMemory = kWaitingInMemory;
  waiting_.SetLimits(limits);
}

PgPendingDeletes::~PgPendingDeletes() = default;

bool PlaceOrder::Before(const VersionedDeletion& a, const VersionedDeletion& b) {
  const auto key = [](const VersionedDeletion& d) {
    return std::make_tuple(d.kept.PlaceNumber(), d.kept.tableoid, d.row.PlaceNumber(), d.row.tableoid, d.rowId);
  };
  return key(a) < key(b);
}

void PlaceOrder::Arrange(std::vector<VersionedDeletion>& stretch, std::vector<std::uint32_t>&) const {
  std::sort(stretch.begin(), stretch.end(), Before);
}

void PgPendingDeletes::Add(const VersionedDeletion& d) { waiting_.Add(d); }

void PgPendingDeletes::ApplyAll() {
  if (waiting_.Waiting() == 0) return;
  try {
    for (auto stretch = waiting_.Next(); !stretch.deletions.empty(); stretch = waiting_.Next()) {
      const double total = static_cast<double>(stretch.total);
      for (size_t next = 0; next < stretch.deletions.size();) {
        const size_t count = std::min(batchSize_, stretch.deletions.size() - next);
        if (options_.checkpoint) options_.checkpoint();
        if (options_.progress)
          options_.progress({CursorProgress::Phase::Deleting, static_cast<double>(stretch.before + next) / total});
        ApplyWithRetries(stretch.deletions.subspan(next, count));
        next += count;
      }
    }
  } catch (...) {
    // What was not applied is dropped: those rows are repeats still there.
    waiting_.Clear();
    throw;
  }
  if (options_.progress) options_.progress({CursorProgress::Phase::Deleting, 1});
}

void PgPendingDeletes::ApplyWithRetries(std::span<const VersionedDeletion> batch) {
  const auto start = Clock::now();
  auto attempt = [&] {
    const bool byPlace = limits_.byPlace && table_.placesUsable && moved_ < kMostMoved;
    Outcome outcome = ApplyBatch(batch, false, byPlace);
    if (outcome == Outcome::Moved) {
      // Undone: made again by identity and values.
      ++moved_;
      outcome = ApplyBatch(batch, false, false);
    }
    return outcome;
  };
  Outcome outcome = attempt();
  for (int tries = 1; outcome == Outcome::Locked && tries < limits_.retries; ++tries) {
    // A colleague holds one of the rows: let them finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * std::min(tries, 10)));
    if (options_.checkpoint) options_.checkpoint();
    outcome = attempt();
  }
  if (outcome != Outcome::Applied) {
    // One at a time, in order: a row still locked is left, a refused one
    // ends the pass with those before it committed.
    for (const VersionedDeletion& d : batch) {
      if (options_.checkpoint) options_.checkpoint();
      ApplyBatch({&d, 1}, true, false);
    }
    batchSize_ = std::max<size_t>(1, batchSize_ / 2);
    return;
  }
  // The next transaction takes as many rows as fit in three quarters of the
  // longest hold at the pace just seen (the rest is room for a slower
  // moment of the server's), growing at most fourfold at a time.
  const double count = static_cast<double>(batch.size());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double hold = 0.75 * std::chrono::duration<double>(limits_.maxHold).count();
  const double fit = took > 0 ? count * hold / took : 4.0 * count;
  batchSize_ = static_cast<size_t>(std::clamp(fit, 1.0, 4.0 * count));
  batchSize_ = std::clamp<size_t>(batchSize_, 1, limits_.maxBatchRows);
}

void PgPendingDeletes::SetUpTransaction(const Text& doing) {
  // For this transaction alone: how long a row lock is waited for, and
  // plans that find rows by place whatever the statistics say (no
  // sequential scan), with no compiling of them (which the cost that turns
  // sequential scans off could otherwise start, for longer than a batch).
  connection_.Exec(
      "SELECT set_config('lock_timeout', $1, true), set_config('enable_seqscan', 'off', true), "
      "set_config('jit', 'off', true)",
      doing, {std::to_string(limits_.lockTimeoutMs)});
}

void PgPendingDeletes::Journal(const PGresult* deleted, int first) {
  if (!journalStarted_) {
    options_.journal->Start(table_.name, delete_.ReturnedColumns(), Text());
    journalStarted_ = true;
  }
  std::vector<DbValue> values;
  for (int row = 0; row < PQntuples(deleted); ++row) {
    values.clear();
    for (int c = first; c < PQnfields(deleted); ++c) values.push_back(ValueOf(deleted, row, c));
    options_.journal->Add(values);
  }
}

bool PgPendingDeletes::DeleteAndJournal(std::span<const VersionedDeletion> batch, bool byPlace, const Text& doing,
                                        CursorCounts& counts) {
  std::vector<pg::Result> placed;
  std::vector<RecordedDeletion> checked;
  if (byPlace) {
    PgPlaceDelete::Done done = placeDelete_.Run(batch, doing);
    if (done.moved) return false;
    placed = std::move(done.deleted);
    for (const VersionedDeletion& d : done.left) checked.push_back({d.rowId, d.keptRowId});
    // A row tried by place that a trigger kept is not asked again by
    // identity (its trigger would run twice); the others are checked.
    std::vector<std::int64_t> triedIds;
    for (const VersionedDeletion& d : done.tried) triedIds.push_back(d.rowId);
    const std::set<std::int64_t> keptByTrigger = kept_.Find(triedIds, doing);
    counts.keptByDatabase += static_cast<std::int64_t>(keptByTrigger.size());
    for (const VersionedDeletion& d : done.tried)
      if (!keptByTrigger.contains(d.rowId)) checked.push_back({d.rowId, d.keptRowId});
  } else {
    for (const VersionedDeletion& d : batch) checked.push_back({d.rowId, d.keptRowId});
  }
  for (const pg::Result& gone : placed) counts.deleted += PQntuples(gone.get());
  // What changed since the read, checked by identity and values.
  pg::Result gone;
  if (!checked.empty()) {
    gone = delete_.Run(checked.data(), checked.size(), doing);
    const std::int64_t deleted = PQntuples(gone.get());
    counts.deleted += deleted;
    auto left = static_cast<std::int64_t>(checked.size()) - deleted;
    if (left > 0 && kept_.Possible()) {
      std::vector<std::int64_t> ids;
      for (const RecordedDeletion& d : checked) ids.push_back(d.rowId);
      const auto keptByTrigger = static_cast<std::int64_t>(kept_.Find(ids, doing).size());
      counts.keptByDatabase += keptByTrigger;
      left -= keptByTrigger;
    }
    if (left > 0) delete_.CountLeft(checked.data(), checked.size(), left, doing, counts);
  }
  if (options_.journal && counts.deleted > 0) {
    for (const pg::Result& rows : placed) Journal(rows.get(), PgPlaceDelete::Leading());
    if (gone) Journal(gone.get(), 0);
    options_.journal->Sync();
  }
  return true;
}

PgPendingDeletes::Outcome PgPendingDeletes::ApplyBatch(std::span<const VersionedDeletion> batch, bool alone,
                                                       bool byPlace) {
  const Text doing = "Cannot delete repeated rows of " + table_.name;
  CursorCounts counts;
  bool committing = false;
  try {
    // Rolled back, and its row locks released, as the scope ends (before
    // the handlers below run) unless committed.
    Transaction deleting(connection_, doing);
    SetUpTransaction(doing);
    if (!DeleteAndJournal(batch, byPlace, doing, counts)) return Outcome::Moved;
    committing = true;
    deleting.Commit();
  } catch (const pg::NoAnswer& failure) {
    // The connection is closed: the server undoes the transaction unless
    // it made the commit before it stopped answering.
    throw failure.Adding(committing ? "Whether the server made this transaction's commit cannot be told until it "
                                      "answers again; its rows are in the restore file either way."
                                    : "This transaction's deletions were not committed.");
  } catch (const pg::ConnectionLost& failure) {
    // As above, the server undoes the transaction unless the commit was
    // on its way.
    throw failure.Adding(committing ? "It was lost once this transaction's commit was sent: whether the server "
                                      "made that commit cannot be told; its rows are in the restore file either way."
                                    : "It was lost before this transaction's commit was sent: its deletions were "
                                      "not committed.");
  } catch (const pg::Error& error) {
    const Text& state = error.SqlState();
    const bool locked = state == pg::kLockNotAvailable || state == pg::kDeadlock || state == pg::kSerializationFailure;
    if (!alone) return locked ? Outcome::Locked : Outcome::Refused;
    if (locked) {
      // A colleague holds the row: it is left for the next run.
      ++counts_.leftChanged;
      return Outcome::Locked;
    }
    throw Failure(error.Kind(), "The database refused to delete row " + std::to_string(batch.front().rowId) + " of " +
                                    table_.name + " (" + error.Description() +
                                    ") The repeats deleted before it stay deleted; none after it was deleted. "
                                    "Ask the administrator about the rule that refused it, then run Twinsweep "
                                    "again.");
  }
  counts_ += counts;
  return Outcome::Applied;
}

std::vector<Text> PgPendingDeletes::Plans(std::span<const VersionedDeletion> batch) {
  const Text doing = "Cannot read the plans of deleting repeated rows of " + table_.name;
  Transaction planning(connection_, doing);
  SetUpTransaction(doing);
  return placeDelete_.Plans(batch, doing);
}

}  // namespace pg
