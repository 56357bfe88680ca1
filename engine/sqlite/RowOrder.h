#pragma once
/// The order in which the file's deletions are applied, as its writer asks
/// it of the shared queue (engine/DeletionQueue.h): row-identity order, so
/// that each page of the table is written about once however the repeats
/// lie. Where an index is in the cursor's key order, in stripes of row order
/// each taken in key order (the order the deletions were made), so that the
/// index's pages are not all written in every transaction.
///
/// A deletion is 16 bytes: the row's identity and that of the row it
/// repeats.
#include <cstdint>
#include <vector>

#include "engine/CursorWalk.h"
#include "engine/DeletionQueue.h"

namespace sqlite {

/// The one holder of whether an index is in the cursor's key order: the
/// file's writer keeps its order and hands the queue a copy.
class RowOrder {
 public:
  /// With `keyIndexed`, an index of the table starts with the cursor's
  /// first key, and the deletions are ordered in stripes (see above).
  RowOrder(bool keyIndexed) : keyIndexed_(keyIndexed) {}  // NOLINT: a queue is made from the flag

  static bool Before(const RecordedDeletion& a, const RecordedDeletion& b) { return a.rowId < b.rowId; }
  bool ByArrival() const { return keyIndexed_; }
  void Arrange(std::vector<RecordedDeletion>& stretch, std::vector<std::uint32_t>& scratch) const;
  /// Whether neighbouring rows come one after another in a stretch: not in
  /// stripes, where each stripe is taken in key order.
  bool NeighboursTogether() const { return !keyIndexed_; }

 private:
  bool keyIndexed_;
};

/// The file's deletions waiting, in row order (or its stripes).
using DeletionQueue = ::DeletionQueue<RecordedDeletion, RowOrder>;

}  // namespace sqlite
