#pragma once
/// The merge of a sorter's sorted runs (engine/sort/RunFile.h), the same for
/// every sorter: at most kMostMerged runs at once, each read through a
/// buffer of its own that shares the merge's memory, their next records kept
/// in a tree of winners. More runs are first merged into longer ones, in as
/// many passes as it takes.
///
/// A sorter tells its records by a Format:
///
///   using Key = ...;                       // what the merge keeps of a record
///   static constexpr size_t kHeadBytes;    // the bytes that tell a record's size
///   static size_t SizeOf(const std::uint8_t* head);
///   Key KeyOf(const std::uint8_t* record) const;
///   bool Before(const Key&, const std::uint8_t* record, const Key&, const std::uint8_t* record) const;
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/sort/RunFile.h"
#include "engine/sort/SortMemory.h"

namespace keysort {

/// The most runs merged at once.
inline constexpr size_t kMostMerged = 16;
/// The smallest read buffer of a run (a larger record takes a larger one).
inline constexpr size_t kSmallestReadBuffer = 512;

/// The read buffer of each of `runs` runs merged at once in `mergeBytes`.
inline size_t ReadBufferFor(size_t mergeBytes, size_t runs) {
  return std::max(mergeBytes / std::max<size_t>(runs, 1), kSmallestReadBuffer);
}

/// One run read back a buffer at a time, and the key of its current record.
template <typename Format>
class RunReader {
 public:
  RunReader(MemoryAccount& account, const RunFile& file, const RunFile::Run& run, size_t bufferBytes)
      : file_(file),
        position_(run.offset),
        end_(run.offset + run.length),
        normal_(static_cast<size_t>(std::min<std::uint64_t>(bufferBytes, run.length))),
        data_(account, normal_),
        capacity_(normal_) {}

  /// Moves to the next record and takes its key; false at the end.
  bool Advance(const Format& format) {
    begin_ += consumed_;
    consumed_ = 0;
    if (capacity_ > normal_ && fill_ - begin_ <= normal_) Resize(normal_);  // after a large record
    const std::uint64_t left = (fill_ - begin_) + (end_ - position_);
    if (left == 0) return false;
    Need(static_cast<size_t>(std::min<std::uint64_t>(Format::kHeadBytes, left)));
    const size_t size = Format::SizeOf(data_.data() + begin_);
    Need(size);
    consumed_ = size;
    key_ = format.KeyOf(Record());
    return true;
  }
  /// The current record; valid until the next Advance.
  const std::uint8_t* Record() const { return data_.data() + begin_; }
  size_t RecordBytes() const { return consumed_; }
  const typename Format::Key& Key() const { return key_; }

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

  const RunFile& file_;
  std::uint64_t position_;
  std::uint64_t end_;
  size_t normal_;
  Block data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;     // the current record
  size_t fill_ = 0;      // the end of what was read
  size_t consumed_ = 0;  // the current record's size
  typename Format::Key key_{};
};

/// Runs merged into one order. Every node of a tree over the runs holds the
/// run with the earlier record of its two children: moving on takes one
/// comparison a level (a heap takes about two).
template <typename Format>
class RunMerge {
 public:
  /// Merges `runs` of `file` (kMostMerged at most), reading through
  /// `mergeBytes` shared among them.
  RunMerge(const Format& format, MemoryAccount& account, const RunFile& file, std::span<const RunFile::Run> runs,
           size_t mergeBytes)
      : format_(format) {
    const size_t bufferBytes = ReadBufferFor(mergeBytes, runs.size());
    readers_.reserve(runs.size());
    for (const RunFile::Run& run : runs) readers_.push_back(std::make_unique<Reader>(account, file, run, bufferBytes));
    while (width_ < readers_.size()) width_ *= 2;
    leaves_.assign(width_, nullptr);
    for (size_t i = 0; i < readers_.size(); ++i)
      if (readers_[i]->Advance(format_)) leaves_[i] = readers_[i].get();
    nodes_.assign(2 * width_, 0);
    for (size_t i = 0; i < width_; ++i) nodes_[width_ + i] = i;
    for (size_t node = width_ - 1; node >= 1; --node) nodes_[node] = Earlier(nodes_[2 * node], nodes_[2 * node + 1]);
  }
  RunMerge(const RunMerge&) = delete;
  RunMerge& operator=(const RunMerge&) = delete;

  /// The next record in order, empty at the end; valid until the next call.
  std::span<const std::uint8_t> Next() {
    if (taken_) {
      // The run of the record given last moves on.
      taken_ = false;
      const size_t leaf = nodes_[1];
      if (!leaves_[leaf]->Advance(format_)) leaves_[leaf] = nullptr;
      for (size_t node = (width_ + leaf) / 2; node >= 1; node /= 2)
        nodes_[node] = Earlier(nodes_[2 * node], nodes_[2 * node + 1]);
    }
    const Reader* top = leaves_[nodes_[1]];
    if (!top) return {};
    taken_ = true;
    return {top->Record(), top->RecordBytes()};
  }

 private:
  using Reader = RunReader<Format>;

  size_t Earlier(size_t a, size_t b) const {
    if (!leaves_[a]) return b;
    if (!leaves_[b]) return a;
    return format_.Before(leaves_[b]->Key(), leaves_[b]->Record(), leaves_[a]->Key(), leaves_[a]->Record()) ? b : a;
  }

  const Format format_;
  std::vector<std::unique_ptr<Reader>> readers_;
  size_t width_ = 1;
  std::vector<Reader*> leaves_;
  std::vector<size_t> nodes_;
  bool taken_ = false;
};

/// Merges the runs of `file`, at most kMostMerged at a time, into longer
/// runs written after them, until at most kMostMerged are left. The first
/// runs go first and each pass merges only as many as it takes, so that
/// every record is read and written about as few times as the fan-in
/// allows; what was merged gives its space back to the drive.
template <typename Format>
void MergeDown(const Format& format, MemoryAccount& account, RunFile& file, size_t mergeBytes) {
  while (file.Runs().size() > kMostMerged) {
    const size_t count = std::min(kMostMerged, file.Runs().size() - kMostMerged + 1);
    {
      RunMerge<Format> merge(format, account, file, std::span(file.Runs()).first(count), mergeBytes);
      for (std::span<const std::uint8_t> record = merge.Next(); !record.empty(); record = merge.Next())
        file.Add(record.data(), record.size());
    }
    file.EndRun();
    file.DropFirst(count);
  }
}

}  // namespace keysort
