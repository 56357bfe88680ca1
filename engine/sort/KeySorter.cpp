// The key sorter: its buffers, the second thread that sorts and writes
// them, and the reading back. The records and their order are in
// engine/sort/SortRecord, the runs and their merge in engine/sort/RunFile and
// engine/sort/RunMerge.
#include "engine/sort/KeySorter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/sort/RunFile.h"
#include "engine/sort/RunMerge.h"
#include "engine/sort/SortMemory.h"

namespace keysort {

static_assert(KeySorter::kMostMerged == keysort::kMostMerged);

namespace {

/// One row in a buffer: the first term's prefix and where the record is.
struct Entry {
  Prefix prefix;
  const std::uint8_t* record;
};

/// A block of memory: records from the front, their entries from the back.
class Buffer {
 public:
  Buffer(MemoryAccount& account, size_t capacity)
      : capacity_(capacity / alignof(Entry) * alignof(Entry)), data_(account, capacity_) {}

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

/// The rows' records as the merge of runs reads them: a length, then the
/// row; the first term's prefix kept beside each.
struct RowFormat {
  using Key = Prefix;
  static constexpr size_t kHeadBytes = kLongestVarint;
  static size_t SizeOf(const std::uint8_t* record) { return RecordSize(record); }

  const KeyOrder* order;
  Prefix KeyOf(const std::uint8_t* record) const { return order->PrefixOfRecord(record); }
  bool Before(const Prefix& a, const std::uint8_t* recordA, const Prefix& b, const std::uint8_t* recordB) const {
    return order->Before(a, recordA, b, recordB);
  }
};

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
        writeBytes_(std::clamp(bufferBytes_ / 4, kSmallestWriteBytes, kLargestWriteBytes)),
        runs_(account_, writeBytes_) {}

  ~Impl() { StopWorker(); }

  void Add(std::int64_t rowId, const DbValue* keys) {
    CheckFailure();
    if (finished_) throw std::logic_error("KeySorter::Add after Finish");
    const size_t rowBytes = RowSize(keys, terms_.size());
    const size_t recordBytes = RecordSizeFor(rowBytes);
    if (!filling_)
      filling_ = std::make_unique<Buffer>(account_, std::max(bufferBytes_, Buffer::CapacityFor(recordBytes)));
    if (!filling_->Fits(recordBytes)) {
      if (filling_->Count() > 0) Spill();
      // A row larger than a buffer gets a buffer of its own.
      if (!filling_->Fits(recordBytes)) {
        filling_.reset();
        filling_ = std::make_unique<Buffer>(account_, Buffer::CapacityFor(recordBytes));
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
      Sort(*filling_);
      if (runs_.Runs().empty()) {
        // Everything fits in one buffer: no file.
        next_ = filling_->begin();
        end_ = filling_->end();
      } else {
        // The last buffer becomes a run too, so that reading back holds
        // only the runs' read buffers.
        WriteRun(*filling_, false);
        filling_.reset();
      }
    }
    const RowFormat format{&order_};
    MergeDown(format, account_, runs_, mergeBytes_);
    runs_.StopWriting();
    if (!runs_.Runs().empty()) merge_.emplace(format, account_, runs_, std::span(runs_.Runs()), mergeBytes_);
    finished_ = true;
  }

  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys) {
    if (!finished_) Finish();
    const std::uint8_t* record = nullptr;
    if (merge_) {
      record = merge_->Next().data();
    } else if (next_ != end_) {
      record = next_++->record;
    }
    if (!record) return false;
    DecodeRow(RowOf(record), terms_.size(), rowId, keys);
    return true;
  }

  std::int64_t Count() const { return count_; }
  size_t HeldBytes() const { return account_.Now(); }
  size_t MostHeldBytes() const { return account_.Most(); }

 private:
  void Sort(Buffer& buffer) const {
    std::sort(buffer.begin(), buffer.end(),
              [&](const Entry& a, const Entry& b) { return order_.Before(a.prefix, a.record, b.prefix, b.record); });
  }

  void CheckFailure() {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  /// Hands the full buffer to the second thread and takes the other one.
  void Spill() {
    runs_.Open();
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
      filling_ = std::make_unique<Buffer>(account_, bufferBytes_);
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
    for (;;) {
      Buffer* buffer = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return job_ || stop_; });
        if (stop_) {
          // The chunk it wrote through goes with it.
          runs_.StopWriting();
          return;
        }
        buffer = job_.get();
      }
      std::exception_ptr failure;
      try {
        Sort(*buffer);
        WriteRun(*buffer, true);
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

  /// Writes the sorted `buffer` as a run; `interruptible` stops early once
  /// the second thread is told to stop.
  void WriteRun(Buffer& buffer, bool interruptible) {
    size_t sinceCheck = 0;
    for (const Entry& entry : buffer) {
      const size_t size = RecordSize(entry.record);
      runs_.Add(entry.record, size);
      sinceCheck += size;
      if (interruptible && sinceCheck >= writeBytes_) {
        sinceCheck = 0;
        if (stop_requested()) return;
      }
    }
    runs_.EndRun();
  }

  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  const std::vector<SortTerm> terms_;
  const KeyOrder order_;
  const size_t bufferBytes_;
  const size_t mergeBytes_;
  const size_t writeBytes_;
  std::int64_t count_ = 0;
  bool finished_ = false;
  MemoryAccount account_{"the rows"};

  std::unique_ptr<Buffer> filling_;  // the buffer Add writes to

  // The sorted runs, written by the second thread while adding.
  RunFile runs_;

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

  // Reading back: the merge of the runs, or the one buffer's sorted entries.
  std::optional<RunMerge<RowFormat>> merge_;
  Entry* next_ = nullptr;
  Entry* end_ = nullptr;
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
