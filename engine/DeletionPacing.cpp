#include "engine/DeletionPacing.h"

#include <algorithm>
#include <thread>

namespace {

constexpr auto kOverGap = std::chrono::milliseconds(60);
constexpr auto kLongGap = std::chrono::milliseconds(110);

}  // namespace

void DeletionPacing::SetLimits(const DeletionPacingLimits& limits) {
  limits_ = limits;
  batchRows_ = std::clamp<size_t>(limits.firstBatchRows, 1, limits.maxBatchRows);
}

void DeletionPacing::WaitForGap() const {
  if (lastEnd_ == Clock::time_point{}) return;
  // After a hold that ran over, others waiting for a lock retry less often:
  // stay out long enough for one of their tries.
  Clock::duration gap = limits_.minGap;
  if (limits_.longerGapAfterOverrun) {
    if (lastHold_ > limits_.maxHold + limits_.maxHold / 2) {
      gap = kLongGap;
    } else if (lastHold_ > limits_.maxHold) {
      gap = kOverGap;
    }
  }
  if (gap > Clock::duration::zero()) std::this_thread::sleep_until(lastEnd_ + gap);
}

void DeletionPacing::Undone(Clock::time_point start, bool tooMany, size_t tried) {
  lastEnd_ = Clock::now();
  lastHold_ = lastEnd_ - start;
  if (tooMany) batchRows_ = std::max<size_t>(1, tried / 2);
}

void DeletionPacing::CommitEnded(Clock::time_point start, Clock::time_point committing, bool committed) {
  lastEnd_ = Clock::now();
  if (!committed) return;
  commitCost_ = std::clamp<Clock::duration>(lastEnd_ - committing, std::chrono::milliseconds(2), limits_.maxHold / 2);
  lastHold_ = lastEnd_ - start;
}

void DeletionPacing::Committed(size_t rows, Clock::time_point firstTry, bool timeUp, bool filled) {
  // A batch that the writer's clock cut, or that ended with the deletions,
  // tells nothing of how many more would have fitted: the limit stays.
  if (timeUp || !filled) return;
  // As many rows as fit in the share of the longest hold at the pace just
  // seen (the rest is room for a slower moment), growing at most by the
  // growth at a time (by one row at least).
  const auto count = static_cast<double>(rows);
  const double took = std::chrono::duration<double>(Clock::now() - firstTry).count();
  const double hold = limits_.share * std::chrono::duration<double>(limits_.maxHold).count();
  const double most = std::max(limits_.growth * count, count + 1);
  const double fit = took > 0 ? std::min(count * hold / took, most) : most;
  batchRows_ = static_cast<size_t>(std::clamp(fit, 1.0, static_cast<double>(limits_.maxBatchRows)));
}

void DeletionPacing::MadeAlone(size_t rows) { batchRows_ = std::max<size_t>(1, std::min(batchRows_, rows) / 2); }

std::optional<DeletionPacing::Clock::duration> DeletionPacing::PauseAfterConflict(int tries) {
  const Clock::time_point now = Clock::now();
  if (busySince_ == Clock::time_point{}) busySince_ = now;
  if (tries >= limits_.retries || now - busySince_ > limits_.giveUpAfter) return now - busySince_;
  std::this_thread::sleep_for(std::min(limits_.retryPause * tries, limits_.mostRetryPause));
  return std::nullopt;
}
