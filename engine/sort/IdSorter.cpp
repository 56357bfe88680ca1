// Runs of fixed-size records in the temporary file, and their merge.
#include "engine/sort/IdSorter.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/sort/SortFile.h"
#include "shared/Failure.h"

namespace keysort {

namespace {

using Record = IdSorter::Record;

bool Before(const Record& a, const Record& b) { return a.id != b.id ? a.id < b.id : a.sequence < b.sequence; }

/// The smallest buffer of a run, in records.
constexpr size_t kSmallestBuffer = 64;

/// Records in memory, counted among what the sorter holds.
class Records {
 public:
  Records(size_t& held, size_t& most, size_t count) : held_(held), most_(most) {
    try {
      data_.reserve(count);
    } catch (const std::bad_alloc&) {
      throw Failure(FailureNumber::Engine, SQLITE_NOMEM,
                    "Cannot sort the deletions: there is not enough memory for a buffer of " +
                        std::to_string((count * sizeof(Record)) >> 10) + " KiB. Close other programs and try again.");
    }
    bytes_ = data_.capacity() * sizeof(Record);
    held_ += bytes_;
    most_ = std::max(most_, held_);
  }
  ~Records() { held_ -= bytes_; }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  std::vector<Record>& operator*() { return data_; }
  const std::vector<Record>& operator*() const { return data_; }
  std::vector<Record>* operator->() { return &data_; }

 private:
  size_t& held_;
  size_t& most_;
  size_t bytes_ = 0;
  std::vector<Record> data_;
};

/// One run read back a buffer at a time.
class RunReader {
 public:
  RunReader(size_t& held, size_t& most, const SortFile& file, std::uint64_t offset, std::uint64_t count,
            size_t bufferRecords)
      : file_(file),
        position_(offset),
        left_(count),
        buffer_(held, most, static_cast<size_t>(std::min<std::uint64_t>(bufferRecords, count))) {}

  /// The current record; valid after Advance returned true.
  const Record& Current() const { return (*buffer_)[next_ - 1]; }
  bool Advance() {
    if (next_ < buffer_->size()) {
      ++next_;
      return true;
    }
    if (left_ == 0) return false;
    const size_t count = static_cast<size_t>(std::min<std::uint64_t>(buffer_->capacity(), left_));
    buffer_->resize(count);
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer_->data());
    size_t got = 0;
    while (got < count * sizeof(Record))
      got += file_.ReadSome(position_ + got, bytes + got, count * sizeof(Record) - got);
    position_ += got;
    left_ -= count;
    next_ = 1;
    return true;
  }

 private:
  const SortFile& file_;
  std::uint64_t position_;
  std::uint64_t left_;
  Records buffer_;
  size_t next_ = 0;
};

/// Whether `a`'s record comes after `b`'s, for a heap of readers.
bool Later(const RunReader* a, const RunReader* b) { return Before(b->Current(), a->Current()); }

}  // namespace

class IdSorter::Impl {
 public:
  explicit Impl(Options options)
      : bufferRecords_(std::max(options.mergeBytes / sizeof(Record), kSmallestBuffer)),
        out_(held_, most_, bufferRecords_) {}

  void Add(const Record& record) {
    if (finished_) throw std::logic_error("IdSorter::Add after Finish");
    if (!file_.IsOpen()) file_.Open();
    if (out_->size() == out_->capacity()) Flush();
    out_->push_back(record);
    ++count_;
    ++inRun_;
  }

  void EndRun() {
    if (inRun_ == 0) return;
    Flush();
    runs_.emplace_back(runStart_, inRun_);
    runStart_ = file_.End();
    inRun_ = 0;
  }

  void Finish() {
    if (finished_) return;
    EndRun();
    MergeRuns();
    const size_t perRun = std::max(bufferRecords_ / std::max<size_t>(runs_.size(), 1), kSmallestBuffer);
    for (const auto& [offset, count] : runs_) {
      readers_.push_back(std::make_unique<RunReader>(held_, most_, file_, offset, count, perRun));
      if (readers_.back()->Advance()) {
        heap_.push_back(readers_.back().get());
        std::push_heap(heap_.begin(), heap_.end(), Later);
      }
    }
    finished_ = true;
  }

  bool Next(Record& record) {
    if (!finished_) Finish();
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    RunReader* reader = heap_.back();
    record = reader->Current();
    if (reader->Advance())
      std::push_heap(heap_.begin(), heap_.end(), Later);
    else
      heap_.pop_back();
    return true;
  }

  std::int64_t Count() const { return count_; }
  size_t HeldBytes() const { return held_; }
  size_t MostHeldBytes() const { return most_; }

 private:
  void Flush() {
    file_.Append(reinterpret_cast<const std::uint8_t*>(out_->data()), out_->size() * sizeof(Record));
    out_->clear();
  }

  /// Merges the first runs, at most kMostMerged at a time, into runs
  /// written after them, until at most kMostMerged are left.
  void MergeRuns() {
    size_t first = 0;
    while (runs_.size() - first > kMostMerged) {
      const size_t count = std::min(kMostMerged, runs_.size() - first - kMostMerged + 1);
      const size_t perRun = std::max(bufferRecords_ / count, kSmallestBuffer);
      std::vector<std::unique_ptr<RunReader>> readers;
      std::vector<RunReader*> heap;
      for (size_t r = first; r < first + count; ++r) {
        readers.push_back(std::make_unique<RunReader>(held_, most_, file_, runs_[r].first, runs_[r].second, perRun));
        if (readers.back()->Advance()) {
          heap.push_back(readers.back().get());
          std::push_heap(heap.begin(), heap.end(), Later);
        }
      }
      while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), Later);
        RunReader* reader = heap.back();
        if (out_->size() == out_->capacity()) Flush();
        out_->push_back(reader->Current());
        ++inRun_;
        if (reader->Advance())
          std::push_heap(heap.begin(), heap.end(), Later);
        else
          heap.pop_back();
      }
      readers.clear();
      for (size_t r = first; r < first + count; ++r) file_.Release(runs_[r].first, runs_[r].second * sizeof(Record));
      EndRun();
      first += count;
    }
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(first));
  }

  const size_t bufferRecords_;
  size_t held_ = 0;
  size_t most_ = 0;
  Records out_;  // the records waiting to be written
  SortFile file_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;  // offset and records of each
  std::uint64_t runStart_ = 0;
  std::uint64_t inRun_ = 0;
  std::int64_t count_ = 0;
  bool finished_ = false;
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<RunReader*> heap_;
};

IdSorter::IdSorter() : IdSorter(Options{}) {}
IdSorter::IdSorter(Options options) : impl_(std::make_unique<Impl>(options)) {}
IdSorter::~IdSorter() = default;
void IdSorter::Add(const Record& record) { impl_->Add(record); }
void IdSorter::EndRun() { impl_->EndRun(); }
void IdSorter::Finish() { impl_->Finish(); }
std::int64_t IdSorter::Count() const { return impl_->Count(); }
bool IdSorter::Next(Record& record) { return impl_->Next(record); }
size_t IdSorter::HeldBytes() const { return impl_->HeldBytes(); }
size_t IdSorter::MostHeldBytes() const { return impl_->MostHeldBytes(); }

}  // namespace keysort
