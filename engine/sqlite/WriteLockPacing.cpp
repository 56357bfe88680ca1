/*
 * Paces write transactions: callers wait in WaitForGap, delete until StopAt or StopBefore, then
 * report through Undone or CommitEnded, whose recorded end and hold length size the next gap;
 * Outgrew and FilledCap shrink or grow the per-transaction count, and PauseWhileBusy times how
 * long commits keep failing.
 */
#include "engine/sqlite/WriteLockPacing.h"

#include <algorithm>
#include <thread>

namespace sqlite {

namespace {

constexpr auto kOverGap = std::chrono::milliseconds(60);
constexpr auto kLongGap = std::chrono::milliseconds(110);
constexpr auto kBusyPause = std::chrono::milliseconds(100);

}  // namespace

int WriteLockPacing::LockWaitMs() const {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limits_.commitWait).count());
}

void WriteLockPacing::WaitForGap() const {
  if (lastEnd_ == Clock::time_point{}) return;
  // After a hold that ran over, others waiting for the lock retry less
  // often: stay out long enough for one of their tries.
  Clock::duration gap = limits_.minGap;
  // With maxLock at 100 ms, a hold over 150 ms gets a 110 ms gap, a hold over 100 ms gets 60 ms,
  // and any other hold gets minGap.
  if (lastHold_ > limits_.maxLock + limits_.maxLock / 2) {
    gap = kLongGap;
  } else if (lastHold_ > limits_.maxLock) {
    gap = kOverGap;
  }
  std::this_thread::sleep_until(lastEnd_ + gap);
}

WriteLockPacing::Clock::time_point WriteLockPacing::StopAt(Clock::time_point start) const {
  // With maxLock at 100 ms and the starting 15 ms commit cost, deleting stops 85 ms after start.
  return start + limits_.maxLock - commitCost_;
}

size_t WriteLockPacing::StopBefore(size_t next, size_t end) const {
  return end - next > mostPerTransaction_ ? next + mostPerTransaction_ : end;
}

void WriteLockPacing::Undone(Clock::time_point start) {
  lastEnd_ = Clock::now();
  lastHold_ = lastEnd_ - start;
}

void WriteLockPacing::CommitEnded(Clock::time_point start, Clock::time_point committing, bool committed) {
  lastEnd_ = Clock::now();
  if (!committed) return;
  // The cost is kept between 2 ms and half of maxLock, so StopAt always leaves the transaction at
  // least half the lock time for deleting.
  commitCost_ = std::clamp<Clock::duration>(lastEnd_ - committing, std::chrono::milliseconds(2), limits_.maxLock / 2);
  lastHold_ = lastEnd_ - start;
}

void WriteLockPacing::Outgrew(size_t tried) { mostPerTransaction_ = std::max<size_t>(1, tried / 2); }

// The count grows by an eighth, at least one: 7 becomes 8, and 16 becomes 18.
void WriteLockPacing::FilledCap() { mostPerTransaction_ += std::max<size_t>(1, mostPerTransaction_ / 8); }

std::optional<WriteLockPacing::Clock::duration> WriteLockPacing::PauseWhileBusy() {
  const Clock::time_point now = Clock::now();
  if (busySince_ == Clock::time_point{}) busySince_ = now;
  if (now - busySince_ > limits_.giveUpAfter) return now - busySince_;
  std::this_thread::sleep_for(kBusyPause);
  return std::nullopt;
}

}  // namespace sqlite
