#pragma once
/// Records of row identities sorted by their first identity, in bounded
/// memory, through a nameless temporary file (engine/sort/SortFile.h), in
/// runs merged as KeySorter's are (engine/sort/RunMerge.h).
///
/// The caller hands over runs already in order, record by record; reading
/// back merges them, at most kMostMerged at once (more runs are first merged
/// into longer ones, in as many passes as it takes), each through a read
/// buffer of its own. Memory does not grow with the number of records.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace keysort {

class IdSorter {
 public:
  /// A deletion waiting: ordered by `id`, then by `sequence`.
  struct Record {
    std::int64_t id = 0;         ///< The row to delete.
    std::int64_t keptRowId = 0;  ///< The row it repeats, carried along.
    std::uint64_t sequence = 0;  ///< Its place among the deletions as they were made.
  };
  struct Options {
    /// The memory for reading runs back, shared among the runs merged at
    /// once; as much again for writing.
    size_t mergeBytes = size_t{1} << 20;
  };

  /// The most runs merged at once.
  static constexpr size_t kMostMerged = 16;

  IdSorter();
  explicit IdSorter(Options options);
  /// Closes the temporary file.
  ~IdSorter();
  IdSorter(const IdSorter&) = delete;
  IdSorter& operator=(const IdSorter&) = delete;

  /// Adds the next record of the run being written; records must come in
  /// order within a run. The first makes the file.
  void Add(const Record& record);
  /// Ends the run being written.
  void EndRun();
  /// Ends the adding (and the run being written).
  void Finish();
  /// How many records were added.
  std::int64_t Count() const;
  /// The next record in order, or false at the end. Finishes first.
  bool Next(Record& record);

  /// The bytes of buffers held now, and the most held at once.
  size_t HeldBytes() const;
  size_t MostHeldBytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keysort
