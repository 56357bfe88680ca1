#include "engine/PendingDeletes.h"

#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <thread>

namespace {

/// Before the cost of a deletion is known: small enough for a slow disk.
constexpr size_t kFirstGroupCap = 256;
constexpr auto kLongGap = std::chrono::milliseconds(110);
constexpr size_t kSmallestGroupCap = 64;
/// Also bounds the memory a group takes.
constexpr size_t kLargestGroupCap = 1 << 16;

double Seconds(PendingDeletes::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

PendingDeletes::PendingDeletes(sqlite::Connection& connection, const Text& deleteSql, const Text& tableName,
                               size_t keyCount)
    : connection_(connection),
      tableName_(tableName),
      keyCount_(keyCount),
      delete_(connection, deleteSql, "Cannot delete a row of " + tableName) {}

PendingDeletes::~PendingDeletes() = default;

void PendingDeletes::Add(Deletion deletion) {
  if (pending_.empty()) oldest_ = Clock::now();
  pending_.push_back(std::move(deletion));
  if (pending_.size() >= GroupCap()) ApplyAll();
}

void PendingDeletes::ApplyIfDue() {
  if (!pending_.empty() && Clock::now() - oldest_ >= limits_.maxDelay) ApplyAll();
}

void PendingDeletes::ApplyAll() {
  if (pending_.empty()) return;
  std::vector<Deletion> group;
  group.swap(pending_);
  ApplyGroup(group);
}

void PendingDeletes::ApplyAllQuietly() noexcept {
  try {
    ApplyAll();
  } catch (...) {
    RollBack();
    pending_.clear();
  }
}

size_t PendingDeletes::GroupCap() const {
  if (secondsPerDeletion_ <= 0) return kFirstGroupCap;
  const double fits = Seconds(limits_.maxLock) / secondsPerDeletion_;
  return std::clamp(static_cast<size_t>(fits), kSmallestGroupCap, kLargestGroupCap);
}

void PendingDeletes::Bind(const Deletion& d) {
  int index = 1;
  delete_.Bind(index++, d.rowId);
  for (size_t i = 0; i < keyCount_; ++i) delete_.Bind(index++, i < d.keys.size() ? d.keys[i] : sqlite::Value{});
  if (d.keptRowId) {
    delete_.Bind(index++, *d.keptRowId);
  } else {
    delete_.Bind(index++, sqlite::Value{});
  }
  for (size_t i = 0; i < keyCount_; ++i)
    delete_.Bind(index++, i < d.keptKeys.size() ? d.keptKeys[i] : sqlite::Value{});
}

void PendingDeletes::ApplyGroup(std::vector<Deletion>& group) {
  // Row-identity order touches each page of the table once per group.
  std::vector<size_t> order(group.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return group[a].rowId < group[b].rowId; });

  WaitForGap();
  const Clock::time_point start = Clock::now();
  connection_.Exec("BEGIN IMMEDIATE", "Cannot start deleting repeated rows of " + tableName_);
  std::int64_t skipped = 0;
  std::optional<size_t> refused;
  std::optional<Failure> refusal;
  for (size_t i : order) {
    try {
      Bind(group[i]);
      delete_.Step();
      delete_.Reset();
      if (connection_.Changes() == 0) ++skipped;
    } catch (const Failure& failure) {
      delete_.Reset();
      refused = i;
      refusal = failure;
      break;
    }
  }
  if (refusal) {
    // Keep exactly the deletions made before the refused one: undo the
    // group and apply those again.
    RollBack();
    group.resize(*refused);
    if (!group.empty()) ApplyGroup(group);
    throw *refusal;
  }
  const Clock::time_point applied = Clock::now();
  Commit();
  lastHold_ = lastCommit_ - start;
  skipped_ += skipped;
  // What a deletion costs, leaving room for the commit, sets the next
  // group's size.
  const double perDeletion = Seconds(applied - start) / static_cast<double>(group.size());
  const double commit = Seconds(Clock::now() - applied);
  const double budget = std::max(Seconds(limits_.maxLock) - commit, Seconds(limits_.maxLock) / 4);
  secondsPerDeletion_ = perDeletion * Seconds(limits_.maxLock) / budget;
}

void PendingDeletes::Commit() {
  try {
    connection_.Exec("COMMIT", "Cannot commit the deleted rows of " + tableName_);
  } catch (...) {
    RollBack();
    throw;
  }
  lastCommit_ = Clock::now();
}

void PendingDeletes::WaitForGap() const {
  if (lastCommit_ == Clock::time_point{}) return;
  // After a hold that ran long, a program waiting for the lock may have
  // reached SQLite's 100 ms retries: stay out long enough for one of them.
  const Clock::duration gap = lastHold_ > limits_.maxLock + limits_.minGap ? kLongGap : limits_.minGap;
  std::this_thread::sleep_until(lastCommit_ + gap);
}

void PendingDeletes::RollBack() noexcept {
  if (!sqlite3_get_autocommit(connection_.Handle())) {
    sqlite3_exec(connection_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    lastCommit_ = Clock::now();
  }
}
