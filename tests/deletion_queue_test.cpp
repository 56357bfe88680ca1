// The deletions a cursor recorded, as they wait in the queue both engines
// share and come back to be applied in the order each engine's writer asks:
// the file's in row order, or in stripes where an index is in key order;
// the server's by the place of the row each repeats, then by its own; whole
// and in that order when most of them waited in the temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/postgres/PgDeletionWriter.h"
#include "engine/sqlite/RowOrder.h"

namespace {

using sqlite::DeletionQueue;
/// A deletion as the tests compare them: the row, and the row it repeats.
using Pair = std::pair<std::int64_t, std::int64_t>;

/// `count` deletions in the order a cursor makes them (its keys' order),
/// their row identities scattered over 1 to `count`; each repeats a row of
/// its own, so that a deletion that lost its partner shows.
std::vector<Pair> MadeInKeyOrder(std::int64_t count) {
  std::vector<Pair> made;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t rowId = (i * 7919) % count + 1;
    made.emplace_back(rowId, 5000000 + rowId);
  }
  return made;
}

/// `made` in row order, cut into pieces of `piece` rows, each piece in the
/// order made.
std::vector<Pair> RowOrderInPieces(const std::vector<Pair>& made, size_t piece) {
  std::vector<size_t> places(made.size());
  for (size_t i = 0; i < places.size(); ++i) places[i] = i;
  std::sort(places.begin(), places.end(), [&](size_t a, size_t b) { return made[a].first < made[b].first; });
  for (size_t first = 0; first < places.size(); first += piece)
    std::sort(places.begin() + static_cast<std::ptrdiff_t>(first),
              places.begin() + static_cast<std::ptrdiff_t>(std::min(places.size(), first + piece)));
  std::vector<Pair> expected;
  for (const size_t at : places) expected.push_back(made[at]);
  return expected;
}

/// Every stretch the queue gives until its end, joined; checks that each
/// holds at most `mostPerStretch` and says where it stands.
std::vector<Pair> TakeAll(DeletionQueue& queue, size_t mostPerStretch) {
  std::vector<Pair> taken;
  size_t total = 0;
  for (DeletionQueue::Stretch s = queue.Next(); !s.deletions.empty(); s = queue.Next()) {
    EXPECT_LE(s.deletions.size(), mostPerStretch);
    EXPECT_EQ(s.before, taken.size());
    if (taken.empty()) total = s.total;
    EXPECT_EQ(s.total, total);
    for (const RecordedDeletion& d : s.deletions) taken.emplace_back(d.rowId, d.keptRowId);
  }
  EXPECT_EQ(taken.size(), total);
  return taken;
}

void Add(DeletionQueue& queue, const std::vector<Pair>& deletions) {
  for (const auto& [rowId, keptRowId] : deletions) EXPECT_FALSE(queue.Add(RecordedDeletion{rowId, keptRowId}));
}

TEST(DeletionQueue, DeletionsComeBackWholeInRowOrderOrInStripesOfIt) {
  constexpr size_t kAll = size_t{1} << 20;
  struct Case {
    const char* name;
    bool keyIndexed;
    std::int64_t count;
    size_t maxInMemory;
    /// The pieces of row order that come each in the order made (1: plain
    /// row order), and the most one stretch holds.
    size_t piece;
    size_t mostPerStretch;
  } cases[] = {
      {"no index", false, 20000, kAll, 1, 20000},
      {"an index, too few for stripes", true, 8191, kAll, 1, 8191},
      {"an index, one stripe: the order made", true, 10000, kAll, 10000, 10000},
      {"an index, two stripes", true, 80000, kAll, 40000, 80000},
      {"an index, three stripes", true, 180000, kAll, 60000, 180000},
      {"no index, most in the temporary file", false, 1037, 100, 1, 100},
      {"an index, most in the temporary file, short stretches", true, 1037, 100, 1, 25},
      {"an index, a stripe of each stretch from the temporary file", true, 50000, 40000, 10000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionQueue queue(c.keyIndexed);
    DeletionQueue::Limits limits;
    limits.maxInMemory = c.maxInMemory;
    queue.SetLimits(limits);
    const std::vector<Pair> made = MadeInKeyOrder(c.count);
    Add(queue, made);
    EXPECT_EQ(queue.Recorded(), c.count);
    EXPECT_EQ(TakeAll(queue, c.mostPerStretch), RowOrderInPieces(made, c.piece));
    EXPECT_TRUE(queue.Next().deletions.empty()) << "a second taking finds nothing";
  }
}

TEST(DeletionQueue, SaysWhenFullCountingThoseInTheTemporaryFileAndThenStartsAfresh) {
  DeletionQueue queue(false);
  DeletionQueue::Limits limits;
  limits.maxPending = 7;
  limits.maxInMemory = 3;
  queue.SetLimits(limits);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Pair> made = {{9, 1}, {4, 1}, {8, 2}, {3, 2}, {7, 3}, {2, 3}, {6, 4}};
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(queue.Add(RecordedDeletion{made[i].first, made[i].second}), i + 1 == made.size()) << i;
    EXPECT_EQ(TakeAll(queue, 3), (std::vector<Pair>{{2, 3}, {3, 2}, {4, 1}, {6, 4}, {7, 3}, {8, 2}, {9, 1}}));
  }
  EXPECT_EQ(queue.Recorded(), 14);
}

TEST(DeletionQueue, ClearDropsWhatWaitsAndLaterDeletionsComeAlone) {
  DeletionQueue queue(false);
  DeletionQueue::Limits limits;
  limits.maxInMemory = 10;
  queue.SetLimits(limits);
  Add(queue, MadeInKeyOrder(35));
  ASSERT_EQ(queue.Next().deletions.size(), 10u);
  queue.Clear();  // as after a failure while applying the first stretch
  EXPECT_TRUE(queue.Next().deletions.empty());
  Add(queue, {{70, 1}, {50, 2}});
  EXPECT_EQ(TakeAll(queue, 10), (std::vector<Pair>{{50, 2}, {70, 1}}));
}

TEST(DeletionQueue, TheServersDeletionsComeBackByThePlaceOfTheRowRepeatedThenTheirOwnWithTheirVersions) {
  // Built in the order expected (the place of the row repeated, its table,
  // then the row's own place and table), then made in a scattered order.
  std::vector<pg::VersionedDeletion> expected;
  std::int64_t id = 0;
  for (std::uint32_t keptBlock = 0; keptBlock < 30; ++keptBlock)
    for (std::uint16_t keptOffset = 1; keptOffset <= 3; ++keptOffset)
      for (std::uint32_t keptTable : {0u, 7u})
        for (std::uint32_t rowBlock : {2u, 40000u})
          for (std::uint16_t rowOffset : {std::uint16_t{1}, std::uint16_t{9}}) {
            ++id;
            pg::VersionedDeletion d;
            d.rowId = 1000 - id;  // row identities in no order of their own
            d.keptRowId = 5000 + id;
            d.row = pg::RowVersion{rowBlock, rowOffset, static_cast<std::uint32_t>(id), 3};
            d.kept = pg::RowVersion{keptBlock, keptOffset, static_cast<std::uint32_t>(2 * id), keptTable};
            expected.push_back(d);
          }
  std::vector<size_t> made(expected.size());
  for (size_t i = 0; i < made.size(); ++i) made[i] = (i * 331) % made.size();
  for (const size_t memory : {expected.size(), size_t{50}}) {
    SCOPED_TRACE(memory == expected.size() ? "all in memory" : "most in the temporary file");
    ::DeletionQueue<pg::VersionedDeletion, pg::PlaceOrder> queue{pg::PlaceOrder{}};
    DeletionQueueLimits limits;
    limits.maxInMemory = memory;
    queue.SetLimits(limits);
    for (const size_t at : made) EXPECT_FALSE(queue.Add(expected[at]));
    std::vector<pg::VersionedDeletion> back;
    for (auto s = queue.Next(); !s.deletions.empty(); s = queue.Next()) {
      EXPECT_LE(s.deletions.size(), memory);
      back.insert(back.end(), s.deletions.begin(), s.deletions.end());
    }
    ASSERT_EQ(back.size(), expected.size());
    for (size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i].rowId, expected[i].rowId) << "deletion " << i << " out of order";
      EXPECT_EQ(back[i].keptRowId, expected[i].keptRowId);
      EXPECT_EQ(back[i].row.xmin, expected[i].row.xmin);
      EXPECT_EQ(back[i].kept.xmin, expected[i].kept.xmin);
      EXPECT_TRUE(back[i].kept.SamePlace(expected[i].kept));
      EXPECT_TRUE(back[i].row.SamePlace(expected[i].row));
    }
  }
}

}  // namespace
