#pragma once
/// Sorts row identities by their ORDER BY values in the order SQLite's own
/// ORDER BY gives them, in bounded memory.
///
/// Rows are encoded into a buffer as they are added. A full buffer goes to a
/// second thread, which sorts it and writes it as a sorted run to one
/// temporary file while the caller fills the other buffer; reading back
/// merges the runs. When everything fits in one buffer no file is made.
///
/// The order is SQLite's, as engine/sort/SortRecord.h gives it. The temporary
/// file goes where SQLite puts its own and has no name (engine/sort/SortFile.h).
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
  };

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

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keysort
