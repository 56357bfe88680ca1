#pragma once
/// Sorts rows, each a row identity and one value per term, under a list of
/// terms (engine/sort/SortRecord.h: each term a collation of SQLite's own,
/// a direction and where nulls go), in bounded memory. Its callers are the
/// cursors of both engines, as they read the table:
/// - the file's (SqliteKeyset) sorts the ORDER BY values in SQLite's own
///   order, where every collation is one of SQLite's own;
/// - the server's (PgKeyset) sorts them in the server's order where that is
///   the order of the bytes (BINARY, nulls where PostgreSQL puts them), and
///   where the server sorted, keeps the rows in the order they came (a
///   first term counts them), as a store that spills to its temporary file.
///
/// Rows are encoded into a buffer as they are added. A full buffer goes to a
/// second thread, which sorts it and writes it as a sorted run to one
/// temporary file while the caller fills the other buffer; reading back
/// merges the runs. When everything fits in one buffer no file is made.
///
/// Memory does not grow with the number of rows: adding holds the two
/// buffers; reading back holds only a read buffer for each run it merges,
/// at most kMostMerged runs at once (more runs are first merged into longer
/// ones, in as many passes as it takes). Only a row larger than a buffer
/// makes either take more, as much as that row.
///
/// The sorted runs and their merge are those of engine/sort/RunMerge.h,
/// which RecordSorter shares; the temporary file goes where SQLite puts its
/// own and has no name (engine/sort/SortFile.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Value.h"
#include "engine/sort/SortRecord.h"

namespace keysort {

class KeySorter {
 public:
  struct Options {
    /// The size of each of the two buffers (a single row larger than this
    /// gets a buffer of its own size).
    size_t bufferBytes = 16 << 20;
    /// The memory for reading the sorted runs back, shared among the runs
    /// merged at once; 0 takes half a buffer.
    size_t mergeBytes = 0;
  };

  /// The most runs merged at once.
  static constexpr size_t kMostMerged = 16;

  explicit KeySorter(std::vector<SortTerm> terms);
  KeySorter(std::vector<SortTerm> terms, Options options);
  /// Stops the second thread and closes the temporary file.
  ~KeySorter();
  KeySorter(const KeySorter&) = delete;
  KeySorter& operator=(const KeySorter&) = delete;

  /// Adds a row: `keys` holds one value per term; they are copied. A real
  /// that is not a number is kept as null, as SQLite keeps it.
  void Add(std::int64_t rowId, const DbValue* keys);
  /// Ends the adding: sorts what is left and waits for the second thread.
  void Finish();
  /// How many rows were added.
  std::int64_t Count() const;
  /// The next row in order, or false at the end. Fills `keys` with one value
  /// per term. Finishes first if Finish was not called.
  bool Next(std::int64_t& rowId, std::vector<DbValue>& keys);

  /// The bytes of buffers the sorter holds now, and the most it has held at
  /// once (its own accounting: buffers for rows, runs and writing).
  size_t HeldBytes() const;
  size_t MostHeldBytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keysort
