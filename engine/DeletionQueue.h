#pragma once
/// The deletions a cursor recorded, waiting to be applied, for both engines,
/// and the order in which they are applied: the one the engine's writer asks
/// for (`Order`), so that each page is written about once however the
/// repeats lie.
///
/// A deletion is the engine's own record of fixed size (the row's identity,
/// that of the row it repeats, and what else the engine needs of both).
/// Beyond `maxInMemory` of them, they wait in a temporary file, sorted in
/// sorted runs in the writer's order (keysort::RecordSorter), and come back a
/// stretch of that order at a time, so that memory does not grow with the
/// table. No database here: the queue only keeps and orders.
///
/// `Order` gives:
///   static bool Before(const Deletion&, const Deletion&);  // the order of the sorted runs and stretches
///   bool ByArrival() const;  // Arrange wants a stretch in the order the deletions were made
///   void Arrange(std::vector<Deletion>& stretch, std::vector<std::uint32_t>& scratch) const;
///     // puts a stretch, given in the order made, in the order to apply it
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include "engine/StepClock.h"
#include "engine/sort/RecordSorter.h"

struct DeletionQueueLimits {
  /// Deletions gathered before they are applied, while the walk goes on.
  size_t maxPending = size_t{1} << 28;
  /// Of those, the most kept in memory: the others wait in a temporary
  /// file, and they come back this many at a time (a quarter as many where
  /// the order arranges them by arrival).
  size_t maxInMemory = size_t{1} << 20;
};

template <typename Deletion, typename Order>
class DeletionQueue {
 public:
  using Limits = DeletionQueueLimits;

  /// A stretch of the deletions, in the order to apply them, and where it
  /// stands among all those being taken out.
  struct Stretch {
    std::span<const Deletion> deletions;
    /// How many deletions the stretches before this one held.
    size_t before = 0;
    /// How many deletions are being taken out, this stretch's included.
    size_t total = 0;
  };

  explicit DeletionQueue(Order order) : order_(std::move(order)) {}
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  void SetLimits(const Limits& limits) { limits_ = limits; }
  const Limits& GetLimits() const { return limits_; }

  /// Makes room for up to `rows` deletions at once (address space only:
  /// memory is taken as deletions come), so that the list never has to be
  /// copied while it grows.
  void Expect(std::int64_t rows) {
    inMemory_.reserve(std::min(static_cast<size_t>(std::max<std::int64_t>(rows, 0)),
                               std::min(limits_.maxPending, limits_.maxInMemory)));
  }

  /// Records a deletion, in the order the cursor made them (its keys'
  /// order). True when maxPending are waiting: they are to be taken out now.
  bool Add(const Deletion& deletion) {
    inMemory_.push_back(deletion);
    mostGathered_ = std::max(mostGathered_, inMemory_.size());
    ++recorded_;
    if (Waiting() >= limits_.maxPending) return true;
    if (inMemory_.size() >= limits_.maxInMemory) Spill();
    return false;
  }

  /// How many deletions were ever recorded, and how many wait now.
  std::int64_t Recorded() const { return recorded_; }
  size_t Waiting() const { return inMemory_.size() + (spilled_ ? static_cast<size_t>(spilled_->Count()) : 0); }

  /// The next stretch of the deletions waiting, in the order to apply them;
  /// it stays valid until the next call. The first call takes out every
  /// deletion recorded so far. An empty stretch ends the taking: the queue
  /// is then empty, and records new deletions again.
  Stretch Next() {
    const StepTimer timing("queue: the next stretch, merged");
    if (!taking_) {
      // Some may wait in the temporary file: those in memory join them, and
      // all come back a stretch of the order at a time.
      taking_ = true;
      total_ = Waiting();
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
    order_.Arrange(inMemory_, scratch_);
    scratch_.clear();
    return Stretch{inMemory_, taken_, total_};
  }

  /// Drops every deletion waiting, and ends a taking.
  void Clear() noexcept {
    inMemory_.clear();
    scratch_.clear();
    StopTaking();
  }

  /// The most bytes the deletions took at once: those in memory with their
  /// positions in the order, and the buffers of those waiting in the temporary
  /// file.
  size_t MostHeldBytes() const {
    return mostGathered_ * (sizeof(Deletion) + sizeof(std::uint32_t)) +
           std::max(mostSpilledHeld_, spilled_ ? spilled_->MostHeldBytes() : 0) + mostStretchBytes_;
  }

 private:
  /// A deletion as the temporary file keeps it, with its number in the
  /// order made.
  struct Spilled {
    Deletion deletion;
    std::uint64_t made;
  };
  struct SpilledBefore {
    bool operator()(const Spilled& a, const Spilled& b) const {
      if (Order::Before(a.deletion, b.deletion)) return true;
      if (Order::Before(b.deletion, a.deletion)) return false;
      return a.made < b.made;
    }
  };
  using Sorter = keysort::RecordSorter<Spilled, SpilledBefore>;

  /// Writes the deletions in memory to the temporary file as a sorted run in the
  /// writer's order.
  void Spill() {
    if (inMemory_.empty()) return;
    const StepTimer timing("queue: sorted and spilled");
    // Reading back a sorted run takes 1 MiB at most, or what the deletions in memory take.
    if (!spilled_)
      spilled_ = std::make_unique<Sorter>(
          typename Sorter::Options{std::min(size_t{1} << 20, limits_.maxInMemory * sizeof(Deletion))}, "the deletions");
    // A deletion's number in the order made keeps that order for Refill.
    const auto first = static_cast<std::uint64_t>(spilled_->Count());
    scratch_.resize(inMemory_.size());
    std::iota(scratch_.begin(), scratch_.end(), std::uint32_t{0});
    std::sort(scratch_.begin(), scratch_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return Order::Before(inMemory_[a], inMemory_[b]); });
    for (const std::uint32_t at : scratch_) spilled_->Add(Spilled{inMemory_[at], first + at});
    spilled_->EndRun();
    inMemory_.clear();
    scratch_.clear();
  }

  /// Takes the next stretch of the order from the temporary file into
  /// memory (in the order the deletions were made, where the order wants
  /// that); false at the end.
  bool Refill() {
    inMemory_.clear();
    Spilled record;
    if (!order_.ByArrival()) {
      while (inMemory_.size() < limits_.maxInMemory && spilled_->Next(record)) inMemory_.push_back(record.deletion);
      return !inMemory_.empty();
    }
    // A quarter as many, for the numbers that tell the order made.
    std::vector<Spilled> stretch;
    stretch.reserve(std::max<size_t>(1, limits_.maxInMemory / 4));
    mostStretchBytes_ = std::max(mostStretchBytes_, stretch.capacity() * sizeof(Spilled));
    while (stretch.size() < stretch.capacity() && spilled_->Next(record)) stretch.push_back(record);
    std::sort(stretch.begin(), stretch.end(), [](const Spilled& a, const Spilled& b) { return a.made < b.made; });
    for (const Spilled& r : stretch) inMemory_.push_back(r.deletion);
    return !inMemory_.empty();
  }

  /// Ends a taking: the temporary file goes.
  void StopTaking() noexcept {
    taking_ = false;
    if (!spilled_) return;
    mostSpilledHeld_ = std::max(mostSpilledHeld_, spilled_->MostHeldBytes());
    spilled_.reset();
  }

  Order order_;
  Limits limits_;
  std::int64_t recorded_ = 0;
  /// The deletions in memory: in the order made while they gather, in the
  /// order to apply them once taken out.
  std::vector<Deletion> inMemory_;
  size_t mostGathered_ = 0;
  /// The deletions beyond those in memory, and the most it and a stretch
  /// taken from it held.
  std::unique_ptr<Sorter> spilled_;
  size_t mostSpilledHeld_ = 0;
  size_t mostStretchBytes_ = 0;
  /// Positions in inMemory_, while they are being ordered.
  std::vector<std::uint32_t> scratch_;
  /// Whether the deletions are being taken out, and how many in all and
  /// before the stretch in memory.
  bool taking_ = false;
  size_t total_ = 0;
  size_t taken_ = 0;
};
