#pragma once
/// The deletions a cursor recorded, waiting to be applied, and the order in
/// which they are applied: row-identity order, so that each page of the
/// table is written about once however the repeats lie. (Where an index is
/// in the cursor's key order, in stripes of row order each taken in key
/// order, so that the index's pages are not all written in every
/// transaction.)
///
/// A deletion is 16 bytes: the row's identity and that of the row it
/// repeats. Beyond a million of them, they wait in a temporary file, sorted
/// in runs (keysort::IdSorter), and come back a stretch of row order at a
/// time, so that memory does not grow with the table and each page is still
/// written about once. No database here: the queue only keeps and orders.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/sort/IdSorter.h"

namespace sqlite {

class DeletionQueue {
 public:
  struct Limits {
    /// Deletions gathered before they are applied, while the walk goes on.
    size_t maxPending = size_t{1} << 28;
    /// Of those, the most kept in memory: the others wait in a temporary
    /// file, and they come back this many at a time (a quarter as many
    /// where an index is in key order).
    size_t maxInMemory = size_t{1} << 20;
  };

  /// A stretch of the deletions, in the order to apply them, and where it
  /// stands among all those being taken out.
  struct Stretch {
    std::span<const RecordedDeletion> deletions;
    /// How many deletions the stretches before this one held.
    size_t before = 0;
    /// How many deletions are being taken out, this stretch's included.
    size_t total = 0;
    /// Ordered for an index in key order (in stripes, where there are
    /// enough): rows that neighbour here are not deleted as one range.
    bool inStripes = false;
  };

  /// With `keyIndexed`, an index of the table starts with the cursor's first
  /// key, and the deletions are ordered in stripes (see above).
  explicit DeletionQueue(bool keyIndexed);
  ~DeletionQueue();
  DeletionQueue(const DeletionQueue&) = delete;
  DeletionQueue& operator=(const DeletionQueue&) = delete;

  void SetLimits(const Limits& limits) { limits_ = limits; }

  /// Makes room for up to `rows` deletions at once (address space only:
  /// memory is taken as deletions come), so that the list never has to be
  /// copied while it grows.
  void Expect(std::int64_t rows);

  /// Records a deletion, in the order the cursor made them (its keys'
  /// order). True when maxPending are waiting: they are to be taken out now.
  bool Add(const RecordedDeletion& deletion);

  /// How many deletions were ever recorded.
  std::int64_t Recorded() const { return recorded_; }

  /// The next stretch of the deletions waiting, in the order to apply them;
  /// it stays valid until the next call. The first call takes out every
  /// deletion recorded so far. An empty stretch ends the taking: the queue
  /// is then empty, and records new deletions again.
  Stretch Next();

  /// Drops every deletion waiting, and ends a taking.
  void Clear() noexcept;

  /// The most bytes the deletions took at once: those in memory with their
  /// places in the order, and the buffers of those waiting in the temporary
  /// file.
  size_t MostHeldBytes() const;

 private:
  /// Writes the deletions in memory to the temporary file as a run in row
  /// order.
  void Spill();
  /// Takes the next stretch of row order from the temporary file into
  /// memory, in the order the deletions were made; false at the end.
  bool Refill();
  /// Puts the deletions in memory in the order in which to apply them.
  void Order();
  /// Ends a taking: the temporary file goes.
  void StopTaking() noexcept;

  bool keyIndexed_;
  Limits limits_;
  std::int64_t recorded_ = 0;
  /// The deletions in memory: in the order made while they gather, in the
  /// order to apply them once taken out.
  std::vector<RecordedDeletion> inMemory_;
  size_t mostGathered_ = 0;
  /// The deletions beyond those in memory, and the most it and a stretch
  /// taken from it held.
  std::unique_ptr<keysort::IdSorter> spilled_;
  size_t mostSpilledHeld_ = 0;
  size_t mostStretchBytes_ = 0;
  /// Places in inMemory_, while they are being ordered.
  std::vector<std::uint32_t> order_;
  /// Whether the deletions are being taken out, and how many in all and
  /// before the stretch in memory.
  bool taking_ = false;
  size_t total_ = 0;
  size_t taken_ = 0;
};

}  // namespace sqlite
