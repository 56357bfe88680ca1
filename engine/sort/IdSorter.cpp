// The deletions' records in runs of the temporary file, and their merge.
#include "engine/sort/IdSorter.h"

#include "engine/sort/RecordSorter.h"

namespace keysort {

// The sorter's constant must equal the one the merge uses, since the header promises callers its
// own value.
static_assert(IdSorter::kMostMerged == keysort::kMostMerged);

namespace {

struct ByIdThenSequence {
  bool operator()(const IdSorter::Record& a, const IdSorter::Record& b) const {
    // Equal ids fall back to the sequence, so deletions of one row come back in the order they
    // were made: {id 3, seq 20} comes before {id 5, seq 9}, which comes before {id 5, seq 12}.
    return a.id != b.id ? a.id < b.id : a.sequence < b.sequence;
  }
};

}  // namespace

// Impl is the shared fixed-size sorter under this order, and each public method forwards to it,
// which keeps the template out of the header.
class IdSorter::Impl : public RecordSorter<Record, ByIdThenSequence> {
 public:
  explicit Impl(IdSorter::Options options) : RecordSorter(RecordSorter::Options{options.mergeBytes}) {}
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
