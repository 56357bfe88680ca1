#include "engine/KeySorter.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "shared/Failure.h"
#include "shared/Text.h"

// A row is kept, in memory and in the temporary file, as one record:
//
//   varint length of the rest | row identity (8 bytes) | one value per term
//
// and a value as a tag byte followed by 8 bytes (integer, real), or by a
// varint length and the bytes (text, blob), or by nothing (null). Integers,
// reals and the row identity are in the machine's own byte order: the file
// never outlives the process.

namespace {

enum Tag : std::uint8_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };

/// Bytes of a varint; ten at most.
constexpr size_t kLongestVarint = 10;

size_t VarintSize(std::uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<std::uint8_t>(v | 0x80);
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

const std::uint8_t* GetVarint(const std::uint8_t* p, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return p;
  }
}

/// One encoded value, as the comparison sees it.
struct View {
  std::uint8_t tag = kNull;
  std::int64_t i = 0;
  double r = 0;
  const std::uint8_t* p = nullptr;
  size_t n = 0;
};

const std::uint8_t* Decode(const std::uint8_t* p, View& v) {
  v.tag = *p++;
  switch (v.tag) {
    case kInteger:
      std::memcpy(&v.i, p, 8);
      return p + 8;
    case kReal:
      std::memcpy(&v.r, p, 8);
      return p + 8;
    case kText:
    case kBlob: {
      std::uint64_t n = 0;
      p = GetVarint(p, n);
      v.p = p;
      v.n = static_cast<size_t>(n);
      return p + n;
    }
    default:
      return p;
  }
}

/// Where a record's row starts (past its length).
const std::uint8_t* RowOf(const std::uint8_t* record) {
  std::uint64_t ignored = 0;
  return GetVarint(record, ignored);
}

size_t RecordSize(const std::uint8_t* record) {
  std::uint64_t n = 0;
  const std::uint8_t* row = GetVarint(record, n);
  return static_cast<size_t>(row - record) + static_cast<size_t>(n);
}

int Sign(long long c) { return (c > 0) - (c < 0); }

/// An integer against a real, exactly (2^53 + 1 is more than 2^53 as a real).
int CompareIntegerReal(std::int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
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
    case SortTerm::Collation::NoCase:
      return NoCase(x.p, x.n, y.p, y.n);
    case SortTerm::Collation::RTrim:
      return Binary(x.p, WithoutTrailingSpaces(x.p, x.n), y.p, WithoutTrailingSpaces(y.p, y.n));
    case SortTerm::Collation::Binary:
      break;
  }
  return Binary(x.p, x.n, y.p, y.n);
}

/// Numbers, then texts, then blobs.
int ClassOf(std::uint8_t tag) { return tag == kInteger ? int{kReal} : int{tag}; }

/// The order of two values under one term. `tie` takes the first byte-wise
/// difference of texts that the collation holds equal.
int CompareValues(const SortTerm& term, const View& x, const View& y, int& tie) {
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
    if (c == 0 && tie == 0 && term.collation != SortTerm::Collation::Binary) tie = Binary(x.p, x.n, y.p, y.n);
  } else {
    c = Binary(x.p, x.n, y.p, y.n);
  }
  return term.descending ? -c : c;
}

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

Prefix PrefixOf(const SortTerm& term, const View& v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (v.tag == kNull) return term.nullsFirst ? Prefix{0, 0} : Prefix{kMax, kMax};
  Prefix key;
  if (v.tag == kInteger || v.tag == kReal) {
    // The same for an integer and a real equal to it: the real's bits.
    double d = v.tag == kInteger ? static_cast<double>(v.i) : v.r;
    if (d == 0) d = 0;  // -0.0 is 0
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    key.high = bits >> 8;
    key.low = bits << 56;
  } else {
    const bool noCase = v.tag == kText && term.collation == SortTerm::Collation::NoCase;
    size_t n = v.n;
    if (v.tag == kText && term.collation == SortTerm::Collation::RTrim) n = WithoutTrailingSpaces(v.p, n);
    bool ended = false;  // NOCASE looks no further than a zero byte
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

[[noreturn]] void Throw(long number, Text description) { throw Failure(number, std::move(description)); }

std::string ErrorText(int error) { return std::strerror(error); }

bool IsFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

/// A folder for temporary files, and the variable that named it (empty for
/// the fixed ones).
struct Folder {
  std::string path;
  std::string variable;
};

bool Usable(const char* path) {
  struct stat st {};
  return path != nullptr && *path != 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

Folder ChooseFolder() {
  // As SQLite chooses the folder for its own temporary files.
  if (Usable(sqlite3_temp_directory)) return {sqlite3_temp_directory, "PRAGMA temp_store_directory"};
  Text tried;
  for (const char* variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
    const char* path = std::getenv(variable);
    if (Usable(path)) return {path, variable};
    if (path != nullptr) tried += Text(variable) + " (\"" + path + "\"), ";
  }
  for (const char* path : {"/var/tmp", "/usr/tmp", "/tmp"}) {
    if (Usable(path)) return {path, ""};
  }
  Throw(SQLITE_IOERR, "Cannot sort the rows: none of " + tried +
                          "/var/tmp, /usr/tmp and /tmp is a folder where this user may create files. "
                          "Point TMPDIR to such a folder and try again.");
}

/// What to change when the folder fails: the variable that chose it.
Text Remedy(const Folder& folder, const char* what) {
  const Text variable = folder.variable == "SQLITE_TMPDIR" ? "SQLITE_TMPDIR" : "TMPDIR";
  return Text(what) + variable + " to another folder";
}

/// One row in a buffer: the first term's prefix and where the record is.
struct Entry {
  Prefix prefix;
  const std::uint8_t* record;
};

/// A block of memory: records from the front, their entries from the back.
class Buffer {
 public:
  explicit Buffer(size_t capacity) : capacity_(capacity / alignof(Entry) * alignof(Entry)) {
    try {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    } catch (const std::bad_alloc&) {
      Throw(SQLITE_NOMEM, "Cannot sort the rows: there is not enough memory for a buffer of " +
                              std::to_string(capacity_ >> 10) + " KiB. Close other programs and try again.");
    }
  }

  size_t Capacity() const { return capacity_; }
  size_t Count() const { return count_; }
  bool Fits(size_t recordBytes) const {
    return recordBytes + sizeof(Entry) <= capacity_ - used_ - count_ * sizeof(Entry);
  }
  static size_t CapacityFor(size_t recordBytes) { return recordBytes + sizeof(Entry) + alignof(Entry); }

  /// Room for a record of `recordBytes`; its entry is added by Enter.
  std::uint8_t* Reserve() { return data_.get() + used_; }
  void Enter(size_t recordBytes, Prefix prefix) {
    ++count_;
    new (data_.get() + capacity_ - count_ * sizeof(Entry)) Entry{prefix, data_.get() + used_};
    used_ += recordBytes;
  }

  Entry* begin() { return std::launder(reinterpret_cast<Entry*>(data_.get() + capacity_ - count_ * sizeof(Entry))); }
  Entry* end() { return begin() + count_; }
  void Clear() { used_ = count_ = 0; }

 private:
  size_t capacity_;
  std::unique_ptr<std::uint8_t[]> data_;
  size_t used_ = 0;
  size_t count_ = 0;
};

/// The order of rows, given their records' rows (past the length).
class RowOrder {
 public:
  explicit RowOrder(const std::vector<SortTerm>& terms) : terms_(terms) {}

  int operator()(const std::uint8_t* a, const std::uint8_t* b) const {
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

  bool Before(const Entry& a, const Entry& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return (*this)(RowOf(a.record), RowOf(b.record)) < 0;
  }

  Prefix PrefixOfRecord(const std::uint8_t* record) const {
    if (terms_.empty()) return {};
    View v;
    Decode(RowOf(record) + 8, v);
    return PrefixOf(terms_.front(), v);
  }

 private:
  const std::vector<SortTerm>& terms_;
};

/// Sorted rows to merge: a sorted buffer, or a run of the temporary file.
class Source {
 public:
  virtual ~Source() = default;
  /// Moves to the next row; false at the end.
  virtual bool Advance() = 0;
  /// The current row (past the record's length).
  const std::uint8_t* Row() const { return row_; }
  /// The current record whole (its length, then the row), and its size.
  const std::uint8_t* Record() const { return record_; }
  size_t RecordBytes() const { return recordBytes_; }

 protected:
  const std::uint8_t* row_ = nullptr;
  const std::uint8_t* record_ = nullptr;
  size_t recordBytes_ = 0;
};

class BufferSource : public Source {
 public:
  explicit BufferSource(Buffer& buffer) : next_(buffer.begin()), end_(buffer.end()) {}
  bool Advance() override {
    if (next_ == end_) return false;
    record_ = next_->record;
    recordBytes_ = RecordSize(record_);
    row_ = RowOf(next_++->record);
    return true;
  }

 private:
  Entry* next_;
  Entry* end_;
};

class RunSource : public Source {
 public:
  RunSource(int fd, std::uint64_t offset, std::uint64_t length, size_t bufferBytes, const Folder& folder)
      : fd_(fd),
        position_(offset),
        end_(offset + length),
        normal_(static_cast<size_t>(std::min<std::uint64_t>(bufferBytes, length))),
        folder_(folder) {
    Resize(normal_);
  }

  bool Advance() override {
    begin_ += consumed_;
    consumed_ = 0;
    if (capacity_ > normal_ && fill_ - begin_ <= normal_) Resize(normal_);  // after a large row
    const std::uint64_t left = (fill_ - begin_) + (end_ - position_);
    if (left == 0) return false;
    Need(static_cast<size_t>(std::min<std::uint64_t>(kLongestVarint, left)));
    std::uint64_t length = 0;
    const std::uint8_t* row = GetVarint(data_.get() + begin_, length);
    const size_t head = static_cast<size_t>(row - (data_.get() + begin_));
    Need(head + static_cast<size_t>(length));
    row_ = data_.get() + begin_ + head;
    consumed_ = head + static_cast<size_t>(length);
    record_ = data_.get() + begin_;
    recordBytes_ = consumed_;
    return true;
  }

 private:
  /// At least `bytes` unread bytes in the buffer.
  void Need(size_t bytes) {
    if (fill_ - begin_ >= bytes) return;
    if (bytes > capacity_) Resize(bytes);
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, fill_ - begin_);
      fill_ -= begin_;
      begin_ = 0;
    }
    while (fill_ < bytes) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(capacity_ - fill_, end_ - position_));
      const ssize_t got = want == 0 ? 0 : ::pread(fd_, data_.get() + fill_, want, static_cast<off_t>(position_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const Text cause = got < 0 ? ErrorText(errno) : Text("the file ended early");
        Throw(SQLITE_IOERR, "Cannot read back the sorted rows from the temporary file in \"" + folder_.path + "\": " +
                                cause + ". Check the drive that holds it, or point " +
                                Remedy(folder_, "") + ", and try again.");
      }
      fill_ += static_cast<size_t>(got);
      position_ += static_cast<std::uint64_t>(got);
    }
  }

  void Resize(size_t capacity) {
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (fill_ > begin_) std::memcpy(data.get(), data_.get() + begin_, fill_ - begin_);
    fill_ -= begin_;
    begin_ = 0;
    data_ = std::move(data);
    capacity_ = capacity;
  }

  int fd_;
  std::uint64_t position_;
  std::uint64_t end_;
  size_t normal_;
  const Folder& folder_;
  std::unique_ptr<std::uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;     // the current record
  size_t fill_ = 0;      // the end of what was read
  size_t consumed_ = 0;  // the current record's size
};

/// How many runs are merged at once. With more runs than this, groups of
/// them are first merged into longer runs, so that reading back holds at most
/// this many rows however large the rows and however many the runs.
constexpr size_t kMostMerged = 8;
/// The memory for reading runs back, shared among them.
constexpr size_t kReadBytes = 16 << 20;
constexpr size_t kSmallestReadBuffer = 16 << 10;
constexpr size_t kLargestReadBuffer = 1 << 20;
/// Rows are written to the temporary file through a buffer of this size.
constexpr size_t kWriteBytes = 256 << 10;
/// The smallest buffer worth having.
constexpr size_t kSmallestBuffer = 256;

}  // namespace

class KeySorter::Impl {
 public:
  Impl(std::vector<SortTerm> terms, Options options)
      : terms_(std::move(terms)), order_(terms_), bufferBytes_(std::max(options.bufferBytes, kSmallestBuffer)) {}

  ~Impl() {
    StopWorker();
    sources_.clear();
    if (fd_ >= 0) ::close(fd_);
  }

  void Add(std::int64_t rowId, const DbValue* keys) {
    CheckFailure();
    if (finished_) throw std::logic_error("KeySorter::Add after Finish");
    size_t size = 8;
    for (size_t i = 0; i < terms_.size(); ++i) size += EncodedSize(keys[i]);
    const size_t recordBytes = VarintSize(size) + size;
    if (!filling_) filling_ = std::make_unique<Buffer>(std::max(bufferBytes_, Buffer::CapacityFor(recordBytes)));
    if (!filling_->Fits(recordBytes)) {
      if (filling_->Count() > 0) Spill();
      // A row larger than a buffer gets a buffer of its own.
      if (!filling_->Fits(recordBytes)) {
        filling_.reset();
        filling_ = std::make_unique<Buffer>(Buffer::CapacityFor(recordBytes));
      }
    }
    std::uint8_t* const record = filling_->Reserve();
    std::uint8_t* p = PutVarint(record, size);
    std::memcpy(p, &rowId, 8);
    p += 8;
    for (size_t i = 0; i < terms_.size(); ++i) p = Encode(p, keys[i]);
    filling_->Enter(recordBytes, order_.PrefixOfRecord(record));
    ++count_;
  }

  void Finish() {
    CheckFailure();
    if (finished_) return;
    if (worker_.joinable()) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !job_; });
      }
      StopWorker();
      CheckFailure();
    }
    spare_.reset();
    if (filling_) {
      std::sort(filling_->begin(), filling_->end(), [&](const Entry& a, const Entry& b) { return order_.Before(a, b); });
      sources_.push_back(std::make_unique<BufferSource>(*filling_));
    }
    // The last buffer is one more source beside the runs.
    MergeRuns(filling_ ? kMostMerged - 1 : kMostMerged);
    const size_t readBuffer =
        runs_.empty() ? 0 : std::clamp(kReadBytes / runs_.size(), kSmallestReadBuffer, kLargestReadBuffer);
    for (const auto& [offset, length] : runs_)
      sources_.push_back(std::make_unique<RunSource>(fd_, offset, length, readBuffer, folder_));
    for (auto& source : sources_) {
      if (source->Advance()) {
        heap_.push_back(source.get());
        std::push_heap(heap_.begin(), heap_.end(), Later());
      }
    }
    finished_ = true;
  }

  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys) {
    if (!finished_) Finish();
    if (heap_.empty()) return false;
    Source* source = heap_.front();
    DecodeRow(source->Row(), rowId, keys);
    if (heap_.size() == 1) {
      if (!source->Advance()) heap_.clear();
      return true;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    if (source->Advance())
      std::push_heap(heap_.begin(), heap_.end(), Later());
    else
      heap_.pop_back();
    return true;
  }

  std::int64_t Count() const { return count_; }

 private:
  /// For the heap of sources: whether `a`'s row comes after `b`'s.
  struct LaterRow {
    const RowOrder& order;
    bool operator()(const Source* a, const Source* b) const { return order(a->Row(), b->Row()) > 0; }
  };
  LaterRow Later() const { return LaterRow{order_}; }

  static size_t EncodedSize(const DbValue& value) {
    switch (value.index()) {
      case 1:
        return 9;
      case 2:
        return std::isnan(std::get<double>(value)) ? 1 : 9;
      case 3: {
        const size_t n = std::get<Text>(value).size();
        return 1 + VarintSize(n) + n;
      }
      case 4: {
        const size_t n = std::get<Blob>(value).bytes.size();
        return 1 + VarintSize(n) + n;
      }
      default:
        return 1;
    }
  }

  static std::uint8_t* Encode(std::uint8_t* p, const DbValue& value) {
    auto bytes = [&](Tag tag, const std::string& s) {
      *p++ = tag;
      p = PutVarint(p, s.size());
      if (!s.empty()) std::memcpy(p, s.data(), s.size());
      return p + s.size();
    };
    switch (value.index()) {
      case 1:
        *p++ = kInteger;
        std::memcpy(p, &std::get<std::int64_t>(value), 8);
        return p + 8;
      case 2: {
        const double r = std::get<double>(value);
        // SQLite keeps no NaN: it stores null instead.
        if (std::isnan(r)) {
          *p++ = kNull;
          return p;
        }
        *p++ = kReal;
        std::memcpy(p, &r, 8);
        return p + 8;
      }
      case 3:
        return bytes(kText, std::get<Text>(value));
      case 4:
        return bytes(kBlob, std::get<Blob>(value).bytes);
      default:
        *p++ = kNull;
        return p;
    }
  }

  void DecodeRow(const std::uint8_t* p, std::int64_t& rowId, std::vector<DbValue>& keys) const {
    std::memcpy(&rowId, p, 8);
    p += 8;
    keys.resize(terms_.size());
    for (DbValue& key : keys) {
      View v;
      p = Decode(p, v);
      switch (v.tag) {
        case kInteger:
          key = v.i;
          break;
        case kReal:
          key = v.r;
          break;
        case kText:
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
        default:
          key = std::monostate{};
      }
    }
  }

  void CheckFailure() {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  /// Hands the full buffer to the second thread and takes the other one.
  void Spill() {
    if (fd_ < 0) OpenFile();
    if (!worker_.joinable()) worker_ = std::thread([this] { RunWorker(); });
    std::unique_ptr<Buffer> next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !job_; });
      if (failure_) std::rethrow_exception(failure_);
      job_ = std::move(filling_);
      next = std::move(spare_);
    }
    changed_.notify_all();
    if (next && next->Capacity() == bufferBytes_ / alignof(Entry) * alignof(Entry)) {
      next->Clear();
      filling_ = std::move(next);
    } else {
      next.reset();  // none yet, or one made for a large row
      filling_ = std::make_unique<Buffer>(bufferBytes_);
    }
  }

  void StopWorker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  void RunWorker() {
    std::vector<std::uint8_t> out;
    for (;;) {
      Buffer* buffer = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return job_ || stop_; });
        if (stop_) return;
        buffer = job_.get();
      }
      std::exception_ptr failure;
      try {
        std::sort(buffer->begin(), buffer->end(), [&](const Entry& a, const Entry& b) { return order_.Before(a, b); });
        WriteRun(*buffer, out);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        if (failure && !failure_) {
          failure_ = failure;
          failed_.store(true, std::memory_order_release);
        }
        spare_ = std::move(job_);
      }
      changed_.notify_all();
    }
  }

  /// Merges runs of the temporary file, `fanIn` at a time, into longer runs
  /// written after them, until at most `fanIn` are left.
  void MergeRuns(size_t fanIn) {
    const size_t readBuffer = std::clamp(kReadBytes / fanIn, kSmallestReadBuffer, kLargestReadBuffer);
    std::vector<std::uint8_t> out;
    out.reserve(kWriteBytes);
    while (runs_.size() > fanIn) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
      for (size_t first = 0; first < runs_.size(); first += fanIn) {
        const size_t last = std::min(runs_.size(), first + fanIn);
        if (last - first == 1) {
          merged.push_back(runs_[first]);
          continue;
        }
        std::vector<std::unique_ptr<RunSource>> readers;
        std::vector<Source*> heap;
        for (size_t r = first; r < last; ++r) {
          readers.push_back(std::make_unique<RunSource>(fd_, runs_[r].first, runs_[r].second, readBuffer, folder_));
          if (readers.back()->Advance()) {
            heap.push_back(readers.back().get());
            std::push_heap(heap.begin(), heap.end(), Later());
          }
        }
        const std::uint64_t start = fileEnd_;
        out.clear();
        while (!heap.empty()) {
          std::pop_heap(heap.begin(), heap.end(), Later());
          Source* source = heap.back();
          const size_t size = source->RecordBytes();
          if (out.size() + size > kWriteBytes) {
            Write(out.data(), out.size());
            out.clear();
          }
          if (size > kWriteBytes) {
            Write(source->Record(), size);
          } else {
            out.insert(out.end(), source->Record(), source->Record() + size);
          }
          if (source->Advance()) {
            std::push_heap(heap.begin(), heap.end(), Later());
          } else {
            heap.pop_back();
          }
        }
        Write(out.data(), out.size());
        merged.emplace_back(start, fileEnd_ - start);
      }
      runs_ = std::move(merged);
    }
  }

  void WriteRun(Buffer& buffer, std::vector<std::uint8_t>& out) {
    const std::uint64_t start = fileEnd_;
    out.reserve(kWriteBytes);
    out.clear();
    for (const Entry& entry : buffer) {
      const size_t size = RecordSize(entry.record);
      if (out.size() + size > kWriteBytes) {
        Write(out.data(), out.size());
        out.clear();
        if (stop_requested()) return;
      }
      if (size > kWriteBytes)
        Write(entry.record, size);
      else
        out.insert(out.end(), entry.record, entry.record + size);
    }
    Write(out.data(), out.size());
    runs_.emplace_back(start, fileEnd_ - start);
  }

  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void Write(const std::uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t wrote = ::pwrite(fd_, p, n, static_cast<off_t>(fileEnd_));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) WriteFailed(wrote < 0 ? errno : ENOSPC);
      p += wrote;
      n -= static_cast<size_t>(wrote);
      fileEnd_ += static_cast<std::uint64_t>(wrote);
    }
  }

  [[noreturn]] void WriteFailed(int error) const {
    if (IsFull(error)) {
      Throw(SQLITE_FULL, "Cannot sort the rows: the temporary folder " + ShownPath(folder_.path) +
                             " is full (the rows are sorted there, outside the database). "
                             "Free space there, or " + Remedy(folder_, "point ") + " with more room.");
    }
    const Text start = "Cannot sort the rows: writing to the temporary file in \"" + folder_.path + "\" failed: " +
                       ErrorText(error) + ". ";
    Throw(SQLITE_IOERR, start + "Check the drive that holds it, or " + Remedy(folder_, "point ") + ".");
  }

  /// Makes the temporary file, without a name.
  void OpenFile() {
    folder_ = ChooseFolder();
    int fd = ::open(folder_.path.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    int error = errno;
    if (fd < 0 && !IsFull(error)) {
      // Not every file system makes files without a name: make one with a
      // name and remove the name at once.
      std::string name = folder_.path + "/twinsweep-sort-XXXXXX";
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      error = errno;
      if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) {
      const Text start = "Cannot sort the rows: a temporary file cannot be made in \"" + folder_.path + "\": " +
                         ErrorText(error) + ". ";
      if (IsFull(error)) {
        Throw(SQLITE_FULL, "Cannot sort the rows: the temporary folder " + ShownPath(folder_.path) +
                               " is full. Free space there, or " + Remedy(folder_, "point ") + " with more room.");
      }
      Throw(SQLITE_CANTOPEN, start + "Make that folder writable, or " + Remedy(folder_, "point ") + ".");
    }
    fd_ = fd;
  }

  const std::vector<SortTerm> terms_;
  const RowOrder order_;
  const size_t bufferBytes_;
  std::int64_t count_ = 0;
  bool finished_ = false;

  std::unique_ptr<Buffer> filling_;  // the buffer Add writes to

  // The temporary file and its runs (offset and length of each).
  int fd_ = -1;
  Folder folder_;
  std::uint64_t fileEnd_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;

  // The second thread takes `job_`, sorts and writes it, and gives it back
  // as `spare_`. Guarded by `mutex_`.
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Buffer> job_;
  std::unique_ptr<Buffer> spare_;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};  // whether failure_ is set, read without the lock

  // Reading back: the sorted sources, and a heap of those not yet at their
  // end, the one with the next row in front.
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Source*> heap_;
};

KeySorter::KeySorter(std::vector<SortTerm> terms) : KeySorter(std::move(terms), Options{}) {}
KeySorter::KeySorter(std::vector<SortTerm> terms, Options options)
    : impl_(std::make_unique<Impl>(std::move(terms), options)) {}
KeySorter::~KeySorter() = default;
void KeySorter::Add(std::int64_t rowId, const DbValue* keys) { impl_->Add(rowId, keys); }
void KeySorter::Finish() { impl_->Finish(); }
std::int64_t KeySorter::Count() const { return impl_->Count(); }
bool KeySorter::Next(std::int64_t& rowId, std::vector<DbValue>& keys) { return impl_->Next(rowId, keys); }
