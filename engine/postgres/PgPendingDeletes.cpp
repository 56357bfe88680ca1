#include "engine/postgres/PgPendingDeletes.h"

#include <libpq-fe.h>

#include <algorithm>
#include <thread>

#include "engine/postgres/PgTypes.h"

namespace pg {

PgPendingDeletes::PgPendingDeletes(Connection& connection, const PgTable& table, const std::vector<int>& keyColumns,
                                   const RecordsetOptions& options)
    : connection_(connection), table_(table), options_(options), delete_(connection, table, keyColumns) {}

void PgPendingDeletes::Add(std::int64_t rowId, std::int64_t keptRowId) {
  pending_.push_back({rowId, keptRowId});
  if (pending_.size() >= limits_.maxPending) {
    // Applied while the walk goes on; the row kept stays the one before.
    ApplyAll();
  }
}

void PgPendingDeletes::ApplyAll() {
  std::vector<Deletion> deletions;
  deletions.swap(pending_);
  if (deletions.empty()) return;
  // By the row each repeats, then by row identity: the repeats of one row go
  // in one transaction, which finds, checks against and locks that row once
  // for all of them rather than once for each.
  std::sort(deletions.begin(), deletions.end(), [](const Deletion& a, const Deletion& b) {
    return a.keptRowId != b.keptRowId ? a.keptRowId < b.keptRowId : a.rowId < b.rowId;
  });
  for (size_t next = 0; next < deletions.size();) {
    if (options_.checkpoint) options_.checkpoint();
    if (options_.progress)
      options_.progress(
          {CursorProgress::Phase::Deleting, static_cast<double>(next) / static_cast<double>(deletions.size())});
    const size_t count = std::min(batchSize_, deletions.size() - next);
    const auto start = Clock::now();
    Outcome outcome = ApplyBatch(&deletions[next], count, false);
    for (int tries = 1; outcome == Outcome::Locked && tries < limits_.retries; ++tries) {
      // A colleague holds one of the rows: let them finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * std::min(tries, 10)));
      if (options_.checkpoint) options_.checkpoint();
      outcome = ApplyBatch(&deletions[next], count, false);
    }
    if (outcome != Outcome::Applied) {
      // One at a time, in order: a row still locked is left, a refused one
      // ends the pass with those before it committed.
      for (size_t i = 0; i < count; ++i) {
        if (options_.checkpoint) options_.checkpoint();
        ApplyBatch(&deletions[next + i], 1, true);
      }
      batchSize_ = std::max<size_t>(1, batchSize_ / 2);
    } else {
      // The next transaction takes as many rows as fit in three quarters of
      // the longest hold at the pace just seen (the rest is room for a
      // slower moment of the server's), growing at most fourfold at a time.
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      const double hold = 0.75 * std::chrono::duration<double>(limits_.maxHold).count();
      const double fit = took > 0 ? static_cast<double>(count) * hold / took : 4.0 * static_cast<double>(count);
      batchSize_ = static_cast<size_t>(std::clamp(fit, 1.0, 4.0 * static_cast<double>(count)));
      batchSize_ = std::clamp<size_t>(batchSize_, 1, limits_.maxBatchRows);
    }
    next += count;
  }
  if (options_.progress) options_.progress({CursorProgress::Phase::Deleting, 1});
}

PgPendingDeletes::Outcome PgPendingDeletes::ApplyBatch(const Deletion* first, size_t count, bool alone) {
  const Text doing = "Cannot delete repeated rows of " + table_.name;
  CursorCounts counts;
  bool committing = false;
  try {
    // Rolled back, and its row locks released, as the scope ends (before
    // the handlers below run) unless committed.
    Transaction deleting(connection_, doing);
    connection_.Exec("SELECT set_config('lock_timeout', $1, true)", doing, {std::to_string(limits_.lockTimeoutMs)});
    pg::Result gone = delete_.Run(first, count, doing);
    counts.deleted = PQntuples(gone.get());
    // Which of the rows left are kept for a reference, and which were
    // changed or deleted first.
    if (counts.deleted < static_cast<std::int64_t>(count))
      delete_.CountLeft(first, count, static_cast<std::int64_t>(count) - counts.deleted, doing, counts);
    if (options_.journal && counts.deleted > 0) {
      if (!journalStarted_) {
        options_.journal->Start(table_.name, delete_.ReturnedColumns(), Text());
        journalStarted_ = true;
      }
      for (int row = 0; row < counts.deleted; ++row) {
        std::vector<DbValue> values;
        for (int c = 0; c < PQnfields(gone.get()); ++c) values.push_back(ValueOf(gone.get(), row, c));
        options_.journal->Add(values);
      }
      options_.journal->Sync();
    }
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
    throw Failure(error.Number(), "The database refused to delete row " + std::to_string(first->rowId) + " of " +
                                      table_.name + " (" + error.Description() +
                                      ") The repeats deleted before it stay deleted; none after it was deleted. "
                                      "Ask the administrator about the rule that refused it, then run Twinsweep "
                                      "again.");
  }
  counts_ += counts;
  return Outcome::Applied;
}

}  // namespace pg
