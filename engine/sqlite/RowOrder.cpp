#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/sqlite/RowOrder.h"

namespace sqlite {

namespace {

using Deletion = RecordedDeletion;

/// Stripes of the deletions when an index is in key order: about
/// sqrt(deletions / kStripeScale) of them (see RowOrder::Arrange).
constexpr double kStripeScale = 20000;
constexpr size_t kSmallestStripe = 4096;
constexpr size_t kMostStripes = 64;

/// Puts `deletions` in the order `positions` gives (the deletion at
/// positions[i] goes to i), without a copy; `positions` is used up.
void Rearrange(std::vector<Deletion>& deletions, std::vector<std::uint32_t>& positions) {
  for (size_t start = 0; start < deletions.size(); ++start) {
    if (positions[start] == start) continue;
    const Deletion first = deletions[start];
    size_t at = start;
    while (positions[at] != start) {
      const size_t from = positions[at];
      deletions[at] = deletions[from];
      positions[at] = static_cast<std::uint32_t>(at);
      at = from;
    }
    deletions[at] = first;
    positions[at] = static_cast<std::uint32_t>(at);
  }
}

}  // namespace

void RowOrder::Arrange(std::vector<Deletion>& stretch, std::vector<std::uint32_t>& scratch) const {
  // The stretch is in the order the deletions were made, which is the order
  // of the cursor's keys. Applied in row order, neighbouring rows share
  // pages and each page of the table is written about once.
  if (!keyIndexed_ || stretch.size() < 2 * kSmallestStripe) {
    std::sort(stretch.begin(), stretch.end(), [](const Deletion& a, const Deletion& b) { return a.rowId < b.rowId; });
    return;
  }
  scratch.resize(stretch.size());
  std::iota(scratch.begin(), scratch.end(), std::uint32_t{0});
  std::sort(scratch.begin(), scratch.end(),
            [&](std::uint32_t a, std::uint32_t b) { return stretch[a].rowId < stretch[b].rowId; });
  // An index in key order: rows deleted in row order touch its pages all
  // over, in every transaction. So cut the row order into stripes and go
  // through each stripe in key order: a transaction then touches the pages
  // of one stripe of the table and of one part of the index. More stripes
  // write the index more often, fewer write the table more often.
  const size_t stripes = std::clamp<size_t>(
      static_cast<size_t>(std::lround(std::sqrt(static_cast<double>(scratch.size()) / kStripeScale))), 1, kMostStripes);
  const size_t length = (scratch.size() + stripes - 1) / stripes;
  for (size_t first = 0; first < scratch.size(); first += length) {
    const auto end = scratch.begin() + static_cast<std::ptrdiff_t>(std::min(scratch.size(), first + length));
    std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(first), end);
  }
  Rearrange(stretch, scratch);
}

}  // namespace sqlite
