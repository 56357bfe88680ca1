// The deletions' records in runs of the temporary file, and their merge.
#include "engine/sort/IdSorter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>

#include "engine/sort/RunFile.h"
#include "engine/sort/RunMerge.h"
#include "engine/sort/SortMemory.h"

namespace keysort {

static_assert(IdSorter::kMostMerged == keysort::kMostMerged);

namespace {

using Record = IdSorter::Record;

/// Records as the merge of runs reads them: each one whole, as it is in
/// memory; the merge keeps the identity and the sequence.
struct RecordFormat {
  struct Key {
    std::int64_t id = 0;
    std::uint64_t sequence = 0;
  };
  static constexpr size_t kHeadBytes = sizeof(Record);
  static size_t SizeOf(const std::uint8_t*) { return sizeof(Record); }

  Key KeyOf(const std::uint8_t* record) const {
    Key key;
    std::memcpy(&key.id, record + offsetof(Record, id), sizeof key.id);
    std::memcpy(&key.sequence, record + offsetof(Record, sequence), sizeof key.sequence);
    return key;
  }
  bool Before(const Key& a, const std::uint8_t*, const Key& b, const std::uint8_t*) const {
    return a.id != b.id ? a.id < b.id : a.sequence < b.sequence;
  }
};

}  // namespace

class IdSorter::Impl {
 public:
  explicit Impl(Options options)
      : mergeBytes_(std::max(options.mergeBytes, kSmallestReadBuffer)), runs_(account_, mergeBytes_) {}

  void Add(const Record& record) {
    if (finished_) throw std::logic_error("IdSorter::Add after Finish");
    runs_.Add(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);
    ++count_;
  }

  void EndRun() { runs_.EndRun(); }

  void Finish() {
    if (finished_) return;
    runs_.EndRun();
    MergeDown(RecordFormat{}, account_, runs_, mergeBytes_);
    runs_.StopWriting();
    merge_.emplace(RecordFormat{}, account_, runs_, std::span(runs_.Runs()), mergeBytes_);
    finished_ = true;
  }

  bool Next(Record& record) {
    if (!finished_) Finish();
    const std::span<const std::uint8_t> next = merge_->Next();
    if (next.empty()) return false;
    std::memcpy(&record, next.data(), sizeof record);
    return true;
  }

  std::int64_t Count() const { return count_; }
  size_t HeldBytes() const { return account_.Now(); }
  size_t MostHeldBytes() const { return account_.Most(); }

 private:
  const size_t mergeBytes_;
  MemoryAccount account_{"the deletions"};
  RunFile runs_;  // written through as much as the merge reads through
  std::int64_t count_ = 0;
  bool finished_ = false;
  std::optional<RunMerge<RecordFormat>> merge_;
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
