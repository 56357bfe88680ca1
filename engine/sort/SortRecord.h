#pragma once
/// A row as the key sorter (engine/sort/KeySorter.h) keeps it, in memory and
/// in its temporary file, and the order of such rows under a list of terms
/// (KeyOrder): the rules of SQLite's ORDER BY, which also serve the server
/// where its order is that of the bytes (see KeySorter.h).
///
/// A row is one record:
///
///   varint length of the rest | row identity (8 bytes) | one value per term
///
/// and a value is a tag byte followed by 8 bytes (integer, real), or by a
/// varint length and the bytes (text, blob), or by nothing (null). Integers,
/// reals and the row identity are in the machine's own byte order: a record
/// never outlives the process. A real that is not a number is kept as null,
/// as SQLite keeps it.
///
/// The order, term by term: numbers (integers and reals compared exactly as
/// numbers), then texts by the term's collation, then blobs; DESC reverses
/// a term. Nulls come before every other value where the term's nullsFirst
/// says so (as it does unless set), after every other otherwise, in either
/// direction: the direction does not move them. Rows equal in every term
/// then come by their values compared byte for byte (ascending), then by
/// row identity (ascending).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Value.h"

namespace keysort {

struct SortTerm {
  enum class Collation { Binary, NoCase, RTrim };
  Collation collation = Collation::Binary;
  bool descending = false;
  /// Whether nulls come before every other value in the sorted rows (else
  /// after them), whatever `descending` says. True unless set: callers set
  /// it from the bound term (BoundOrderTerm::nullsFirst), where SQLite puts
  /// nulls first ascending and last descending, PostgreSQL the other way round.
  bool nullsFirst = true;
};

/// Bytes of a varint; ten at most.
inline constexpr size_t kLongestVarint = 10;

inline const std::uint8_t* GetVarint(const std::uint8_t* p, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return p;
  }
}

/// Where a record's row starts (past its length).
inline const std::uint8_t* RowOf(const std::uint8_t* record) {
  std::uint64_t ignored = 0;
  return GetVarint(record, ignored);
}

/// The size of a record whole, its length included.
inline size_t RecordSize(const std::uint8_t* record) {
  std::uint64_t n = 0;
  const std::uint8_t* row = GetVarint(record, n);
  return static_cast<size_t>(row - record) + static_cast<size_t>(n);
}

/// The size of the row of a record (row identity and values) with these
/// `count` values.
size_t RowSize(const DbValue* keys, size_t count);
/// The size of the record whole of a row of `rowSize` bytes.
size_t RecordSizeFor(size_t rowSize);
/// Writes the record of a row of `rowSize` bytes (from RowSize) at `out`,
/// which has room for RecordSizeFor(rowSize) bytes.
void EncodeRecord(std::uint8_t* out, size_t rowSize, std::int64_t rowId, const DbValue* keys, size_t count);
/// Reads a row (past the record's length) back into `rowId` and `count`
/// values in `keys`, reusing the texts and blobs already there.
void DecodeRow(const std::uint8_t* row, size_t count, std::int64_t& rowId, std::vector<DbValue>& keys);

/// A pair of numbers that orders like the first term's value, roughly: a
/// smaller pair means an earlier row, equal rows give equal pairs. It spares
/// most comparisons of a sort from reading the rows themselves. The first
/// number holds the kind of value and the first 7 bytes (or the top of a
/// number), the second the next 8.
struct Prefix {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const Prefix&) const = default;
  bool operator<(const Prefix& other) const { return high != other.high ? high < other.high : low < other.low; }
};

/// The order of rows under a list of terms.
class KeyOrder {
 public:
  /// `terms` must outlive the order.
  explicit KeyOrder(const std::vector<SortTerm>& terms) : terms_(terms) {}

  /// Below zero when row `a` comes first, above when `b` does, zero for the
  /// same row; `a` and `b` are rows, past their records' lengths.
  int operator()(const std::uint8_t* a, const std::uint8_t* b) const;

  /// The prefix of a record's first value; the same for all with no terms.
  Prefix PrefixOfRecord(const std::uint8_t* record) const;

  /// Whether the row of `a` comes before that of `b`, given each record and
  /// its prefix.
  bool Before(const Prefix& prefixA, const std::uint8_t* a, const Prefix& prefixB, const std::uint8_t* b) const {
    if (prefixA != prefixB) return prefixA < prefixB;
    return (*this)(RowOf(a), RowOf(b)) < 0;
  }

 private:
  const std::vector<SortTerm>& terms_;
};

}  // namespace keysort
