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
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "engine/sort/SortFile.h"
#include "shared/Failure.h"

namespace keysort {


namespace {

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
      throw Failure(SQLITE_NOMEM, "Cannot sort the rows: there is not enough memory for a buffer of " +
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
  RunSource(const SortFile& file, std::uint64_t offset, std::uint64_t length, size_t bufferBytes)
      : file_(file),
        position_(offset),
        end_(offset + length),
        normal_(static_cast<size_t>(std::min<std::uint64_t>(bufferBytes, length))) {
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
      const size_t got = file_.ReadSome(position_, data_.get() + fill_, want);
      fill_ += got;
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

  const SortFile& file_;
  std::uint64_t position_;
  std::uint64_t end_;
  size_t normal_;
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

  ~Impl() { StopWorker(); }

  void Add(std::int64_t rowId, const DbValue* keys) {
    CheckFailure();
    if (finished_) throw std::logic_error("KeySorter::Add after Finish");
    const size_t rowBytes = RowSize(keys, terms_.size());
    const size_t recordBytes = RecordSizeFor(rowBytes);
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
      sources_.push_back(std::make_unique<BufferSource>(*filling_));
    }
    // The last buffer is one more source beside the runs.
    MergeRuns(filling_ ? kMostMerged - 1 : kMostMerged);
    const size_t readBuffer =
        runs_.empty() ? 0 : std::clamp(kReadBytes / runs_.size(), kSmallestReadBuffer, kLargestReadBuffer);
    for (const auto& [offset, length] : runs_)
      sources_.push_back(std::make_unique<RunSource>(file_, offset, length, readBuffer));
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
    DecodeRow(source->Row(), terms_.size(), rowId, keys);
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
        std::sort(buffer->begin(), buffer->end(), [&](const Entry& a, const Entry& b) { return Before(order_, a, b); });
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
          readers.push_back(std::make_unique<RunSource>(file_, runs_[r].first, runs_[r].second, readBuffer));
          if (readers.back()->Advance()) {
            heap.push_back(readers.back().get());
            std::push_heap(heap.begin(), heap.end(), Later());
          }
        }
        const std::uint64_t start = file_.End();
        out.clear();
        while (!heap.empty()) {
          std::pop_heap(heap.begin(), heap.end(), Later());
          Source* source = heap.back();
          const size_t size = source->RecordBytes();
          if (out.size() + size > kWriteBytes) {
            file_.Append(out.data(), out.size());
            out.clear();
          }
          if (size > kWriteBytes) {
            file_.Append(source->Record(), size);
          } else {
            out.insert(out.end(), source->Record(), source->Record() + size);
          }
          if (source->Advance()) {
            std::push_heap(heap.begin(), heap.end(), Later());
          } else {
            heap.pop_back();
          }
        }
        file_.Append(out.data(), out.size());
        merged.emplace_back(start, file_.End() - start);
      }
      runs_ = std::move(merged);
    }
  }

  void WriteRun(Buffer& buffer, std::vector<std::uint8_t>& out) {
    const std::uint64_t start = file_.End();
    out.reserve(kWriteBytes);
    out.clear();
    for (const Entry& entry : buffer) {
      const size_t size = RecordSize(entry.record);
      if (out.size() + size > kWriteBytes) {
        file_.Append(out.data(), out.size());
        out.clear();
        if (stop_requested()) return;
      }
      if (size > kWriteBytes)
        file_.Append(entry.record, size);
      else
        out.insert(out.end(), entry.record, entry.record + size);
    }
    file_.Append(out.data(), out.size());
    runs_.emplace_back(start, file_.End() - start);
  }

  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  const std::vector<SortTerm> terms_;
  const RowOrder order_;
  const size_t bufferBytes_;
  std::int64_t count_ = 0;
  bool finished_ = false;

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

}  // namespace keysort
