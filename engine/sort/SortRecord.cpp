/*
 * Encodes sort rows as self-delimiting records, decodes them back, and orders them. RowSize sizes
 * a row through EncodedSize, and EncodeRecord then fills exactly that many bytes. KeyOrder walks
 * two rows with Decode and compares value pairs with CompareValues, then by a byte-wise tie, then
 * by row identities. PrefixOf packs the first value into a 128-bit number that follows the same
 * rules.
 */
#include "engine/sort/SortRecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace keysort {

namespace {

// ClassOf and PrefixOf rank numbers, texts and blobs by these values of kReal, kText and kBlob.
enum Tag : std::uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

size_t VarintSize(std::uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Low seven bits go first, and a set high bit means more bytes follow: 300 is written as 0xAC,
// 0x02.
std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<std::uint8_t>(v | 0x80);
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

/// The bytes a value takes in a record.
struct EncodedSize {
  size_t operator()(std::monostate) const { return 1; }
  size_t operator()(std::int64_t) const { return 9; }
  // Must match Encoder case by case, since RowSize sizes the buffer that EncodeRecord fills; a NaN
  // is written as one null tag.
  size_t operator()(double r) const { return std::isnan(r) ? 1 : 9; }
  size_t operator()(const Text& t) const { return Bytes(t.size()); }
  size_t operator()(const Blob& b) const { return Bytes(b.bytes.size()); }
  static size_t Bytes(size_t n) { return 1 + VarintSize(n) + n; }
};

/// Writes a value at `p` and moves `p` past it.
struct Encoder {
  std::uint8_t*& p;

  void operator()(std::monostate) const { *p++ = kNull; }
  void operator()(std::int64_t i) const {
    *p++ = kInteger;
    std::memcpy(p, &i, 8);
    p += 8;
  }
  void operator()(double r) const {
    // SQLite keeps no NaN: it stores null instead.
    if (std::isnan(r)) {
      *p++ = kNull;
      return;
    }
    *p++ = kReal;
    std::memcpy(p, &r, 8);
    p += 8;
  }
  void operator()(const Text& t) const { Bytes(kText, t); }
  void operator()(const Blob& b) const { Bytes(kBlob, b.bytes); }

  void Bytes(Tag tag, const std::string& s) const {
    *p++ = tag;
    p = PutVarint(p, s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

/// One encoded value, as the comparison sees it.
struct View {
  std::uint8_t tag = kNull;
  std::int64_t i = 0;
  double r = 0;
  const std::uint8_t* p = nullptr;
  size_t n = 0;
};

// Text and blob views point into the record, so they are valid only while its buffer lives; null
// and unknown tags take only the tag byte.
const std::uint8_t* Decode(const std::uint8_t* p, View& v) {
  v.tag = *p++;
  switch (v.tag) {
    case kInteger: std::memcpy(&v.i, p, 8); return p + 8;
    case kReal: std::memcpy(&v.r, p, 8); return p + 8;
    case kText:
    case kBlob: {
      std::uint64_t n = 0;
      p = GetVarint(p, n);
      v.p = p;
      v.n = static_cast<size_t>(n);
      return p + n;
    }
    default: return p;
  }
}

int Sign(long long c) { return (c > 0) - (c < 0); }

/// An integer against a real, exactly (2^53 + 1 is more than 2^53 as a real).
int CompareIntegerReal(std::int64_t i, double r) {
  // Reals beyond the int64 range lie beyond every integer; inside it the truncating cast below is
  // defined, and stored reals are never NaN.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // For i = 2^53 + 1 and r = 2^53, whole is 2^53, so i is found larger without rounding i to a
  // real.
  const auto whole = static_cast<std::int64_t>(r);  // toward zero
  if (i != whole) return i < whole ? -1 : 1;
  const auto asReal = static_cast<double>(i);  // exact: |r| < 2^52 unless r is whole
  return asReal < r ? -1 : asReal > r ? 1 : 0;
}

int Binary(const std::uint8_t* a, size_t na, const std::uint8_t* b, size_t nb) {
  const size_t n = std::min(na, nb);
  if (n > 0) {
    if (const int c = std::memcmp(a, b, n)) return Sign(c);
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

std::uint8_t Fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c; }

/// SQLite's NOCASE: ASCII letters folded, nothing else; its byte loop stops
/// at a zero byte in the first text, after which only the lengths count.
int NoCase(const std::uint8_t* a, size_t na, const std::uint8_t* b, size_t nb) {
  const size_t n = std::min(na, nb);
  for (size_t k = 0; k < n; ++k) {
    // At a zero byte in the first text, a nonzero byte in the second puts the first text first;
    // otherwise only lengths decide, so same-length texts that are equal up to a zero byte compare
    // equal.
    if (a[k] == 0) {
      if (b[k] != 0) return -1;
      break;
    }
    const std::uint8_t x = Fold(a[k]), y = Fold(b[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

size_t WithoutTrailingSpaces(const std::uint8_t* p, size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

int Collate(SortTerm::Collation collation, const View& x, const View& y) {
  switch (collation) {
    case SortTerm::Collation::NoCase: return NoCase(x.p, x.n, y.p, y.n);
    case SortTerm::Collation::RTrim:
      return Binary(x.p, WithoutTrailingSpaces(x.p, x.n), y.p, WithoutTrailingSpaces(y.p, y.n));
    case SortTerm::Collation::Binary: break;
  }
  return Binary(x.p, x.n, y.p, y.n);
}

/// Numbers, then texts, then blobs.
int ClassOf(std::uint8_t tag) { return tag == kInteger ? int{kReal} : int{tag}; }

/// The order of two values under one term. `tie` takes the first byte-wise
/// difference of texts that the collation holds equal.
int CompareValues(const SortTerm& term, const View& x, const View& y, int& tie) {
  // Nulls are placed by nullsFirst alone; returning here skips the DESC flip at the end.
  if (x.tag == kNull || y.tag == kNull) {
    if (x.tag == y.tag) return 0;
    const int c = x.tag == kNull ? -1 : 1;
    return term.nullsFirst ? c : -c;
  }
  int c = 0;
  const int cx = ClassOf(x.tag), cy = ClassOf(y.tag);
  if (cx != cy) {
    c = cx < cy ? -1 : 1;
  } else if (cx == kReal) {
    if (x.tag == kInteger && y.tag == kInteger)
      c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
    else if (x.tag == kReal && y.tag == kReal)
      c = x.r < y.r ? -1 : x.r > y.r ? 1 : 0;
    else if (x.tag == kInteger)
      c = CompareIntegerReal(x.i, y.r);
    else
      c = -CompareIntegerReal(y.i, x.r);
  } else if (cx == kText) {
    c = Collate(term.collation, x, y);
    // Only the first collation tie is kept, and DESC does not flip it: NOCASE holds Abc and abc
    // equal, and tie becomes -1 because A (0x41) is below a (0x61).
    if (c == 0 && tie == 0 && term.collation != SortTerm::Collation::Binary) tie = Binary(x.p, x.n, y.p, y.n);
  } else {
    c = Binary(x.p, x.n, y.p, y.n);
  }
  return term.descending ? -c : c;
}

// Nulls take the extreme pairs; every other key's high number lies from 1 << 56 to below 4 << 56,
// in either direction.
Prefix PrefixOf(const SortTerm& term, const View& v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (v.tag == kNull) return term.nullsFirst ? Prefix{0, 0} : Prefix{kMax, kMax};
  Prefix key;
  // Large integers that round to the same real share a prefix, and the full comparison tells them
  // apart.
  if (v.tag == kInteger || v.tag == kReal) {
    // The same for an integer and a real equal to it: the real's bits.
    double d = v.tag == kInteger ? static_cast<double>(v.i) : v.r;
    // CompareValues holds -0.0 and 0.0 equal, so they must share a prefix.
    if (d == 0) d = 0;  // -0.0 is 0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    // Flipping every bit of a negative and setting the sign bit of any other value makes unsigned
    // order numeric: -1.0 gives 0x400FFFFFFFFFFFFF and 1.0 gives 0xBFF0000000000000.
    bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    key.high = bits >> 8;
    key.low = bits << 56;
  } else {
    const bool noCase = v.tag == kText && term.collation == SortTerm::Collation::NoCase;
    size_t n = v.n;
    // Trimmed as Collate trims, so "a " and "a" share a prefix.
    if (v.tag == kText && term.collation == SortTerm::Collation::RTrim) n = WithoutTrailingSpaces(v.p, n);
    bool ended = false;  // NOCASE looks no further than a zero byte
    // Seven bytes go below the class byte in high and eight go into low; shorter values are padded
    // with zero bytes, as are NOCASE bytes after a zero.
    for (size_t k = 0; k < 15; ++k) {
      std::uint8_t c = k < n && !ended ? v.p[k] : 0;
      if (noCase) {
        if (c == 0) ended = true;
        c = Fold(c);
      }
      if (k < 7)
        key.high = key.high << 8 | c;
      else
        key.low = key.low << 8 | c;
    }
  }
  key.high |= static_cast<std::uint64_t>(ClassOf(v.tag) - 1) << 56;  // from 1 << 56 to below 4 << 56
  if (term.descending) {
    // The 128-bit number (5 << 120) - 1 - key: still above nulls first,
    // below nulls last.
    key.high = (std::uint64_t{5} << 56) - 1 - key.high;
    key.low = ~key.low;
  }
  return key;
}

}  // namespace

// Counts the row identity plus the values, without the length varint: an integer and "abc" give 8
// + 9 + 5 = 22 bytes, which makes a 23-byte record.
size_t RowSize(const DbValue* keys, size_t count) {
  size_t size = 8;
  for (size_t i = 0; i < count; ++i) size += std::visit(EncodedSize{}, keys[i]);
  return size;
}

size_t RecordSizeFor(size_t rowSize) { return VarintSize(rowSize) + rowSize; }

void EncodeRecord(std::uint8_t* out, size_t rowSize, std::int64_t rowId, const DbValue* keys, size_t count) {
  std::uint8_t* p = PutVarint(out, rowSize);
  std::memcpy(p, &rowId, 8);
  p += 8;
  for (size_t i = 0; i < count; ++i) std::visit(Encoder{p}, keys[i]);
}

void DecodeRow(const std::uint8_t* p, size_t count, std::int64_t& rowId, std::vector<DbValue>& keys) {
  std::memcpy(&rowId, p, 8);
  p += 8;
  keys.resize(count);
  for (DbValue& key : keys) {
    View v;
    p = Decode(p, v);
    switch (v.tag) {
      case kInteger: key = v.i; break;
      case kReal: key = v.r; break;
      case kText:
        // Assigning into a text already in the slot reuses its storage; a slot holding another
        // kind gets a new text.
        if (Text* t = std::get_if<Text>(&key))
          t->assign(reinterpret_cast<const char*>(v.p), v.n);
        else
          key.emplace<Text>(reinterpret_cast<const char*>(v.p), v.n);
        break;
      case kBlob:
        if (Blob* b = std::get_if<Blob>(&key))
          b->bytes.assign(reinterpret_cast<const char*>(v.p), v.n);
        else
          key.emplace<Blob>(Blob{std::string(reinterpret_cast<const char*>(v.p), v.n)});
        break;
      default: key = std::monostate{};
    }
  }
}

int KeyOrder::operator()(const std::uint8_t* a, const std::uint8_t* b) const {
  std::int64_t idA = 0, idB = 0;
  std::memcpy(&idA, a, 8);
  std::memcpy(&idB, b, 8);
  a += 8;
  b += 8;
  int tie = 0;
  for (const SortTerm& term : terms_) {
    View x, y;
    a = Decode(a, x);
    b = Decode(b, y);
    if (const int c = CompareValues(term, x, y, tie)) return c;
  }
  if (tie != 0) return tie;
  return idA < idB ? -1 : idA > idB ? 1 : 0;
}

Prefix KeyOrder::PrefixOfRecord(const std::uint8_t* record) const {
  // With no terms all prefixes are equal, so Before falls through to the full order, which then
  // compares row identities only.
  if (terms_.empty()) return {};
  View v;
  Decode(RowOf(record) + 8, v);
  return PrefixOf(terms_.front(), v);
}

}  // namespace keysort
