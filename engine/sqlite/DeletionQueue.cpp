#include "engine/sqlite/DeletionQueue.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sqlite {

namespace {

using Deletion = RecordedDeletion;

/// Stripes of the deletions when an index is in key order: about
/// sqrt(deletions / kStripeScale) of them (see DeletionQueue::Order).
constexpr double kStripeScale = 20000;
constexpr size_t kSmallestStripe = 4096;
constexpr size_t kMostStripes = 64;

/// A deletion as the temporary file keeps it: the row's identity, by which
/// its runs are sorted, the row it repeats, and its number in the order made.
keysort::IdSorter::Record SpilledRecord(const Deletion& deletion, std::uint64_t made) {
  return keysort::IdSorter::Record{.id = deletion.rowId, .keptRowId = deletion.keptRowId, .sequence = made};
}

Deletion DeletionOf(const keysort::IdSorter::Record& record) {
  return Deletion{.rowId = record.id, .keptRowId = record.keptRowId};
}

/// Puts `deletions` in the order `places` gives (the deletion at places[i]
/// goes to i), in place; `places` is used up.
void Rearrange(std::vector<Deletion>& deletions, std::vector<std::uint32_t>& places) {
  for (size_t start = 0; start < deletions.size(); ++start) {
    if (places[start] == start) continue;
    const Deletion first = deletions[start];
    size_t at = start;
    while (places[at] != start) {
      const size_t from = places[at];
      deletions[at] = deletions[from];
      places[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    deletions[at] = first;
    places[at] = static_cast<std::uint32_t>(at);
  }
}

}  // namespace

DeletionQueue::DeletionQueue(bool keyIndexed) : keyIndexed_(keyIndexed) {}

DeletionQueue::~DeletionQueue() = default;

void DeletionQueue::Expect(std::int64_t rows) {
  inMemory_.reserve(std::min(static_cast<size_t>(std::max<std::int64_t>(rows, 0)),
                             std::min(limits_.maxPending, limits_.maxInMemory)));
}

bool DeletionQueue::Add(const RecordedDeletion& deletion) {
  inMemory_.push_back(deletion);
  mostGathered_ = std::max(mostGathered_, inMemory_.size());
  ++recorded_;
  const size_t gathered = inMemory_.size() + (spilled_ ? static_cast<size_t>(spilled_->Count()) : 0);
  if (gathered >= limits_.maxPending) return true;
  if (inMemory_.size() >= limits_.maxInMemory) Spill();
  return false;
}

size_t DeletionQueue::MostHeldBytes() const {
  return mostGathered_ * (sizeof(Deletion) + sizeof(std::uint32_t)) +
         std::max(mostSpilledHeld_, spilled_ ? spilled_->MostHeldBytes() : 0) + mostStretchBytes_;
}

DeletionQueue::Stretch DeletionQueue::Next() {
  if (!taking_) {
    // Some may wait in the temporary file: those in memory join them, and
    // all come back a stretch of row order at a time.
    taking_ = true;
    total_ = inMemory_.size() + (spilled_ ? static_cast<size_t>(spilled_->Count()) : 0);
    taken_ = 0;
    if (spilled_) Spill();
  } else {
    taken_ += inMemory_.size();
    inMemory_.clear();
  }
  if (spilled_) Refill();
  if (inMemory_.empty()) {
    StopTaking();
    return Stretch{};
  }
  Order();
  return Stretch{inMemory_, taken_, total_, keyIndexed_};
}

void DeletionQueue::Clear() noexcept {
  inMemory_.clear();
  order_.clear();
  StopTaking();
}

void DeletionQueue::StopTaking() noexcept {
  taking_ = false;
  if (!spilled_) return;
  mostSpilledHeld_ = std::max(mostSpilledHeld_, spilled_->MostHeldBytes());
  spilled_.reset();
}

void DeletionQueue::Spill() {
  if (inMemory_.empty()) return;
  // Reading back a run takes 1 MiB at most, or what the deletions in memory take.
  if (!spilled_)
    spilled_ = std::make_unique<keysort::IdSorter>(
        keysort::IdSorter::Options{std::min(size_t{1} << 20, limits_.maxInMemory * sizeof(Deletion))});
  // A deletion's number in the order made keeps that order for Refill.
  const auto first = static_cast<std::uint64_t>(spilled_->Count());
  order_.resize(inMemory_.size());
  std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return inMemory_[a].rowId < inMemory_[b].rowId; });
  for (const std::uint32_t at : order_) spilled_->Add(SpilledRecord(inMemory_[at], first + at));
  spilled_->EndRun();
  inMemory_.clear();
  order_.clear();
}

bool DeletionQueue::Refill() {
  inMemory_.clear();
  keysort::IdSorter::Record record;
  if (!keyIndexed_) {
    while (inMemory_.size() < limits_.maxInMemory && spilled_->Next(record)) inMemory_.push_back(DeletionOf(record));
    return !inMemory_.empty();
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
  for (const keysort::IdSorter::Record& r : stretch) inMemory_.push_back(DeletionOf(r));
  return !inMemory_.empty();
}

void DeletionQueue::Order() {
  // inMemory_ is in the order the deletions were made, which is the order
  // of the cursor's keys. Applied in row order, neighbouring rows share
  // pages and each page of the table is written about once.
  if (!keyIndexed_ || inMemory_.size() < 2 * kSmallestStripe) {
    std::sort(inMemory_.begin(), inMemory_.end(),
              [](const Deletion& a, const Deletion& b) { return a.rowId < b.rowId; });
    return;
  }
  order_.resize(inMemory_.size());
  std::iota(order_.begin(), order_.end(), std::uint32_t{0});
  std::sort(order_.begin(), order_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return inMemory_[a].rowId < inMemory_[b].rowId; });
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
  Rearrange(inMemory_, order_);
  order_.clear();
}

}  // namespace sqlite
