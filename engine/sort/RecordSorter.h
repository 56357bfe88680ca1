#pragma once
/// Records of one fixed size (any trivially copyable type) sorted in bounded
/// memory, through a nameless temporary file (engine/sort/SortFile.h), in
/// sorted runs merged as KeySorter's are (engine/sort/RunMerge.h). The
/// records and their order are the caller's: the deletion queue
/// (engine/DeletionQueue.h) spills its deletions through it, in the order
/// each engine's writer asks for.
///
/// The caller hands over sorted runs already in the order `Less` gives,
/// record by record; reading back merges them, at most kMostMerged at once (more runs
/// are first merged into longer ones, in as many passes as it takes), each
/// through a read buffer of its own. Memory does not grow with the number
/// of records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "engine/sort/RunFile.h"
#include "engine/sort/RunMerge.h"
#include "engine/sort/SortMemory.h"

namespace keysort {

template <typename Record, typename Less>
class RecordSorter {
  static_assert(std::is_trivially_copyable_v<Record>);

 public:
  struct Options {
    /// The memory for reading runs back, shared among the runs merged at
    /// once; as much again for writing.
    size_t mergeBytes = size_t{1} << 20;
  };

  /// `what` names the records in the failures of the memory and the
  /// temporary file ("the deletions").
  RecordSorter(Options options, const char* what)
      : mergeBytes_(std::max(options.mergeBytes, kSmallestReadBuffer)), account_(what), runs_(account_, mergeBytes_) {}
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  /// Adds the next record of the sorted run being written; records must
  /// come in order within a sorted run. The first makes the file.
  void Add(const Record& record) {
    if (finished_) throw std::logic_error("RecordSorter::Add after Finish");
    runs_.Add(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
    ++count_;
  }
  /// Ends the sorted run being written.
  void EndRun() { runs_.EndRun(); }
  /// Ends the adding (and the sorted run being written).
  void Finish() {
    if (finished_) return;
    runs_.EndRun();
    MergeDown(Format{}, account_, runs_, mergeBytes_);
    runs_.StopWriting();
    merge_.emplace(Format{}, account_, runs_, std::span(runs_.Runs()), mergeBytes_);
    finished_ = true;
  }
  /// How many records were added.
  std::int64_t Count() const { return count_; }
  /// The next record in order, or false at the end. Finishes first.
  bool Next(Record& record) {
    if (!finished_) Finish();
    const std::span<const std::uint8_t> next = merge_->Next();
    if (next.empty()) return false;
    std::memcpy(&record, next.data(), sizeof record);
    return true;
  }

  /// The bytes of buffers held now, and the most held at once.
  size_t HeldBytes() const { return account_.Now(); }
  size_t MostHeldBytes() const { return account_.Most(); }

 private:
  /// Records as the merge of runs reads them: each one whole, as it is in
  /// memory.
  struct Format {
    using Key = Record;
    static constexpr size_t kHeadBytes = sizeof(Record);
    static size_t SizeOf(const std::uint8_t*) { return sizeof(Record); }
    Key KeyOf(const std::uint8_t* record) const {
      Key key;
      std::memcpy(&key, record, sizeof key);
      return key;
    }
    bool Before(const Key& a, const std::uint8_t*, const Key& b, const std::uint8_t*) const { return Less{}(a, b); }
  };

  const size_t mergeBytes_;
  MemoryAccount account_;
  RunFile runs_;  // written through as much as the merge reads through
  std::int64_t count_ = 0;
  bool finished_ = false;
  std::optional<RunMerge<Format>> merge_;
};

}  // namespace keysort
