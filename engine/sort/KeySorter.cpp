// The key sorter: its buffers, the second thread that sorts and writes
// them, and the merge of the sorted sources. The records and their order are
// in engine/sort/SortRecord, the temporary file in engine/sort/SortFile.
#include "engine/sort/KeySorter.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine/sort/SortFile.h"
#include "shared/Failure.h"

namespace keysort {

namespace {

/// The bytes of the buffers a sorter holds, now and at most; both threads
/// take and give.
class Held {
 public:
  void Take(size_t bytes) {
    const size_t now = now_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t most = most_.load(std::memory_order_relaxed);
    while (now > most && !most_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
  }
  void Give(size_t bytes) { now_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t Now() const { return now_.load(std::memory_order_relaxed); }
  size_t Most() const { return most_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> now_{0};
  std::atomic<size_t> most_{0};
};

/// A block of bytes that counts itself among what a sorter holds.
class Block {
 public:
  Block(Held& held, size_t bytes) : held_(held) { Resize(bytes); }
  ~Block() { held_.Give(size_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  /// A new block of `bytes` that starts with `keep` bytes of this one from
  /// `from`.
  void Resize(size_t bytes, size_t from = 0, size_t keep = 0) {
    std::unique_ptr<std::uint8_t[]> data;
    try {
      data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    } catch (const std::bad_alloc&) {
      throw Failure(FailureNumber::Engine, SQLITE_NOMEM,
                    "Cannot sort the rows: there is not enough memory for a buffer of " + std::to_string(bytes >> 10) +
                        " KiB. Close other programs and try again.");
    }
    held_.Take(bytes);
    if (keep > 0) std::memcpy(data.get(), data_.get() + from, keep);
    data_ = std::move(data);
    held_.Give(size_);
    size_ = bytes;
  }

 private:
  Held& held_;
  std::unique_ptr<std::uint8_t[]> data_;
  size_t size_ = 0;
};

/// Records gathered for writing to the temporary file a chunk at a time.
class WriteChunk {
 public:
  WriteChunk(Held& held, size_t bytes) : block_(held, bytes) {}
  /// Appends a record, writing out what was gathered first when it is full;
  /// a record larger than the chunk goes out on its own.
  void Add(SortFile& file, const std::uint8_t* record, size_t size) {
    if (used_ + size > block_.size()) Flush(file);
    if (size > block_.size()) {
      file.Append(record, size);
      return;
    }
    std::memcpy(block_.data() + used_, record, size);
    used_ += size;
  }
  void Flush(SortFile& file) {
    file.Append(block_.data(), used_);
    used_ = 0;
  }

 private:
  Block block_;
  size_t used_ = 0;
};

/// One row in a buffer: the first term's prefix and where the record is.
struct Entry {
  Prefix prefix;
  const std::uint8_t* record;
};

/// A block of memory: records from the front, their entries from the back.
class Buffer {
 public:
  Buffer(Held& held, size_t capacity) : capacity_(capacity / alignof(Entry) * alignof(Entry)), data_(held, capacity_) {}

  size_t Capacity() const { return capacity_; }
  size_t Count() const { return count_; }
  bool Fits(size_t recordBytes) const {
    return recordBytes + sizeof(Entry) <= capacity_ - used_ - count_ * sizeof(Entry);
  }
  static size_t CapacityFor(size_t recordBytes) { return recordBytes + sizeof(Entry) + alignof(Entry); }

  /// Room for a record of `recordBytes`; its entry is added by Enter.
  std::uint8_t* Reserve() { return data_.data() + used_; }
  void Enter(size_t recordBytes, Prefix prefix) {
    ++count_;
    new (data_.data() + capacity_ - count_ * sizeof(Entry)) Entry{prefix, data_.data() + used_};
    used_ += recordBytes;
  }

  Entry* begin() { return std::launder(reinterpret_cast<Entry*>(data_.data() + capacity_ - count_ * sizeof(Entry))); }
  Entry* end() { return begin() + count_; }
  void Clear() { used_ = count_ = 0; }

 private:
  size_t capacity_;
  Block data_;
  size_t used_ = 0;
  size_t count_ = 0;
};

/// Whether the row of entry `a` comes before that of `b`.
bool Before(const RowOrder& order, const Entry& a, const Entry& b) {
  return order.Before(a.prefix, a.record, b.prefix, b.record);
}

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
  /// The prefix of the current row, as the merge keeps it.
  const Prefix& Key() const { return key_; }
  void SetKey(const Prefix& key) { key_ = key; }

 protected:
  const std::uint8_t* row_ = nullptr;
  const std::uint8_t* record_ = nullptr;
  size_t recordBytes_ = 0;
  Prefix key_;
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
  RunSource(Held& held, const SortFile& file, std::uint64_t offset, std::uint64_t length, size_t bufferBytes)
      : file_(file),
        position_(offset),
        end_(offset + length),
        normal_(static_cast<size_t>(std::min<std::uint64_t>(bufferBytes, length))),
        data_(held, normal_),
        capacity_(normal_) {}

  bool Advance() override {
    begin_ += consumed_;
    consumed_ = 0;
    if (capacity_ > normal_ && fill_ - begin_ <= normal_) Resize(normal_);  // after a large row
    const std::uint64_t left = (fill_ - begin_) + (end_ - position_);
    if (left == 0) return false;
    Need(static_cast<size_t>(std::min<std::uint64_t>(kLongestVarint, left)));
    std::uint64_t length = 0;
    const std::uint8_t* row = GetVarint(data_.data() + begin_, length);
    const size_t head = static_cast<size_t>(row - (data_.data() + begin_));
    Need(head + static_cast<size_t>(length));
    row_ = data_.data() + begin_ + head;
    consumed_ = head + static_cast<size_t>(length);
    record_ = data_.data() + begin_;
    recordBytes_ = consumed_;
    return true;
  }

 private:
  /// At least `bytes` unread bytes in the buffer.
  void Need(size_t bytes) {
    if (fill_ - begin_ >= bytes) return;
    if (bytes > capacity_) Resize(bytes);
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, fill_ - begin_);
      fill_ -= begin_;
      begin_ = 0;
    }
    while (fill_ < bytes) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(capacity_ - fill_, end_ - position_));
      const size_t got = file_.ReadSome(position_, data_.data() + fill_, want);
      fill_ += got;
      position_ += static_cast<std::uint64_t>(got);
    }
  }

  void Resize(size_t capacity) {
    data_.Resize(capacity, begin_, fill_ - begin_);
    fill_ -= begin_;
    begin_ = 0;
    capacity_ = capacity;
  }

  const SortFile& file_;
  std::uint64_t position_;
  std::uint64_t end_;
  size_t normal_;
  Block data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;     // the current record
  size_t fill_ = 0;      // the end of what was read
  size_t consumed_ = 0;  // the current record's size
};

/// The sources of a merge as the leaves of a tree whose every node holds the
/// source with the earlier row of its two children: moving on takes one
/// comparison a level (a heap takes about two).
template <typename LaterFn>
class MergeTree {
 public:
  MergeTree(std::vector<Source*> sources, LaterFn later) : later_(later) {
    while (width_ < sources.size()) width_ *= 2;
    leaves_ = std::move(sources);
    leaves_.resize(width_, nullptr);
    nodes_.assign(2 * width_, 0);
    for (size_t i = 0; i < width_; ++i) nodes_[width_ + i] = i;
    for (size_t node = width_ - 1; node >= 1; --node) nodes_[node] = Earlier(nodes_[2 * node], nodes_[2 * node + 1]);
  }
  /// The source with the next row, or null at the end.
  Source* Top() const { return leaves_[nodes_[1]]; }
  /// After the top source moved on (`ended` when it has no row left).
  void Replay(bool ended) {
    const size_t leaf = nodes_[1];
    if (ended) leaves_[leaf] = nullptr;
    for (size_t node = (width_ + leaf) / 2; node >= 1; node /= 2)
      nodes_[node] = Earlier(nodes_[2 * node], nodes_[2 * node + 1]);
  }

 private:
  size_t Earlier(size_t a, size_t b) const {
    if (!leaves_[a]) return b;
    if (!leaves_[b]) return a;
    return later_(leaves_[a], leaves_[b]) ? b : a;
  }
  LaterFn later_;
  size_t width_ = 1;
  std::vector<Source*> leaves_;
  std::vector<size_t> nodes_;
};

/// The smallest read buffer of a run (a larger row takes a larger one).
constexpr size_t kSmallestReadBuffer = 512;
/// Rows are written to the temporary file through a chunk of a quarter of
/// a buffer, within these.
constexpr size_t kSmallestWriteBytes = 4 << 10;
constexpr size_t kLargestWriteBytes = 256 << 10;
/// The smallest buffer worth having.
constexpr size_t kSmallestBuffer = 256;

}  // namespace

class KeySorter::Impl {
 public:
  Impl(std::vector<SortTerm> terms, Options options)
      : terms_(std::move(terms)),
        order_(terms_),
        bufferBytes_(std::max(options.bufferBytes, kSmallestBuffer)),
        mergeBytes_(options.mergeBytes > 0 ? options.mergeBytes : bufferBytes_ / 2),
        writeBytes_(std::clamp(bufferBytes_ / 4, kSmallestWriteBytes, kLargestWriteBytes)) {}

  ~Impl() { StopWorker(); }

  void Add(std::int64_t rowId, const DbValue* keys) {
    CheckFailure();
    if (finished_) throw std::logic_error("KeySorter::Add after Finish");
    const size_t rowBytes = RowSize(keys, terms_.size());
    const size_t recordBytes = RecordSizeFor(rowBytes);
    if (!filling_) filling_ = std::make_unique<Buffer>(held_, std::max(bufferBytes_, Buffer::CapacityFor(recordBytes)));
    if (!filling_->Fits(recordBytes)) {
      if (filling_->Count() > 0) Spill();
      // A row larger than a buffer gets a buffer of its own.
      if (!filling_->Fits(recordBytes)) {
        filling_.reset();
        filling_ = std::make_unique<Buffer>(held_, Buffer::CapacityFor(recordBytes));
      }
    }
    std::uint8_t* const record = filling_->Reserve();
    EncodeRecord(record, rowBytes, rowId, keys, terms_.size());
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
      std::sort(filling_->begin(), filling_->end(),
                [&](const Entry& a, const Entry& b) { return Before(order_, a, b); });
      if (runs_.empty()) {
        // Everything fits in one buffer: no file.
        sources_.push_back(std::make_unique<BufferSource>(*filling_));
      } else {
        // The last buffer becomes a run too, so that reading back holds
        // only the runs' read buffers.
        WriteChunk out(held_, writeBytes_);
        WriteRun(*filling_, out, false);
        filling_.reset();
      }
    }
    MergeRuns();
    const size_t readBuffer = runs_.empty() ? 0 : ReadBufferFor(runs_.size());
    for (const auto& [offset, length] : runs_)
      sources_.push_back(std::make_unique<RunSource>(held_, file_, offset, length, readBuffer));
    std::vector<Source*> started;
    for (auto& source : sources_)
      if (Step(*source)) started.push_back(source.get());
    merge_.emplace(std::move(started), Later());
    finished_ = true;
  }

  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys) {
    if (!finished_) Finish();
    Source* source = merge_->Top();
    if (!source) return false;
    DecodeRow(source->Row(), terms_.size(), rowId, keys);
    merge_->Replay(!Step(*source));
    return true;
  }

  std::int64_t Count() const { return count_; }
  size_t HeldBytes() const { return held_.Now(); }
  size_t MostHeldBytes() const { return held_.Most(); }

 private:
  /// For the merge of sources: whether `a`'s row comes after `b`'s.
  struct LaterRow {
    const RowOrder& order;
    bool operator()(const Source* a, const Source* b) const {
      return order.Before(b->Key(), b->Record(), a->Key(), a->Record());
    }
  };
  LaterRow Later() const { return LaterRow{order_}; }

  /// Moves `source` to its next row and notes that row's prefix; false at
  /// the end.
  bool Step(Source& source) const {
    if (!source.Advance()) return false;
    source.SetKey(order_.PrefixOfRecord(source.Record()));
    return true;
  }

  /// The read buffer of each of `runs` runs merged at once.
  size_t ReadBufferFor(size_t runs) const {
    return std::max(mergeBytes_ / std::max<size_t>(runs, 1), kSmallestReadBuffer);
  }

  void CheckFailure() {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  /// Hands the full buffer to the second thread and takes the other one.
  void Spill() {
    if (!file_.IsOpen()) file_.Open();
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
      filling_ = std::make_unique<Buffer>(held_, bufferBytes_);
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
    std::exception_ptr failure;
    try {
      WriteChunk out(held_, writeBytes_);
      for (;;) {
        Buffer* buffer = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return job_ || stop_; });
          if (stop_) return;
          buffer = job_.get();
        }
        try {
          std::sort(buffer->begin(), buffer->end(),
                    [&](const Entry& a, const Entry& b) { return Before(order_, a, b); });
          WriteRun(*buffer, out, true);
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
    } catch (...) {
      // No memory for the chunk to write through: the next Spill or Finish
      // raises it.
      {
        std::lock_guard lock(mutex_);
        if (!failure_) {
          failure_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
        job_.reset();
      }
      changed_.notify_all();
    }
  }

  /// Merges the runs of the temporary file, at most kMostMerged at a time,
  /// into longer runs written after them, until at most kMostMerged are
  /// left. The first runs go first and each pass merges only as many as it
  /// takes, so that every row is read and written about as few times as
  /// the fan-in allows.
  void MergeRuns() {
    if (runs_.size() <= kMostMerged) return;
    WriteChunk out(held_, writeBytes_);
    size_t first = 0;  // the runs before it are merged into later ones
    while (runs_.size() - first > kMostMerged) {
      const size_t count = std::min(kMostMerged, runs_.size() - first - kMostMerged + 1);
      const size_t readBuffer = ReadBufferFor(count);
      std::vector<std::unique_ptr<RunSource>> readers;
      std::vector<Source*> started;
      for (size_t r = first; r < first + count; ++r) {
        readers.push_back(std::make_unique<RunSource>(held_, file_, runs_[r].first, runs_[r].second, readBuffer));
        if (Step(*readers.back())) started.push_back(readers.back().get());
      }
      const std::uint64_t start = file_.End();
      MergeTree merge(std::move(started), Later());
      while (Source* source = merge.Top()) {
        out.Add(file_, source->Record(), source->RecordBytes());
        merge.Replay(!Step(*source));
      }
      out.Flush(file_);
      readers.clear();
      // What was merged is not read again: its space goes back to the drive.
      for (size_t r = first; r < first + count; ++r) file_.Release(runs_[r].first, runs_[r].second);
      runs_.emplace_back(start, file_.End() - start);
      first += count;
    }
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(first));
  }

  /// Writes the sorted `buffer` as a run through `out`; `interruptible`
  /// stops early once the second thread is told to stop.
  void WriteRun(Buffer& buffer, WriteChunk& out, bool interruptible) {
    const std::uint64_t start = file_.End();
    size_t sinceCheck = 0;
    for (const Entry& entry : buffer) {
      const size_t size = RecordSize(entry.record);
      out.Add(file_, entry.record, size);
      sinceCheck += size;
      if (interruptible && sinceCheck >= writeBytes_) {
        sinceCheck = 0;
        if (stop_requested()) return;
      }
    }
    out.Flush(file_);
    runs_.emplace_back(start, file_.End() - start);
  }

  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  const std::vector<SortTerm> terms_;
  const RowOrder order_;
  const size_t bufferBytes_;
  const size_t mergeBytes_;
  const size_t writeBytes_;
  std::int64_t count_ = 0;
  bool finished_ = false;
  Held held_;

  std::unique_ptr<Buffer> filling_;  // the buffer Add writes to

  // The temporary file and its runs (offset and length of each).
  SortFile file_;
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

  // Reading back: the sorted sources, and their merge.
  std::vector<std::unique_ptr<Source>> sources_;
  std::optional<MergeTree<LaterRow>> merge_;
};

KeySorter::KeySorter(std::vector<SortTerm> terms) : KeySorter(std::move(terms), Options{}) {}
KeySorter::KeySorter(std::vector<SortTerm> terms, Options options)
    : impl_(std::make_unique<Impl>(std::move(terms), options)) {}
KeySorter::~KeySorter() = default;
void KeySorter::Add(std::int64_t rowId, const DbValue* keys) { impl_->Add(rowId, keys); }
void KeySorter::Finish() { impl_->Finish(); }
std::int64_t KeySorter::Count() const { return impl_->Count(); }
bool KeySorter::Next(std::int64_t& rowId, std::vector<DbValue>& keys) { return impl_->Next(rowId, keys); }
size_t KeySorter::HeldBytes() const { return impl_->HeldBytes(); }
size_t KeySorter::MostHeldBytes() const { return impl_->MostHeldBytes(); }

}  // namespace keysort
