#pragma once
/// The values of the rows a cursor deletes, as its read gave them (one
/// line's fields of COPY's text format each), kept from the walk until the
/// transaction that deletes the row gives them to the restore file.
///
/// They are appended in the order the rows are deleted, and each is found
/// again by where it starts and its length. Up to a bound they are held in
/// memory; beyond it they go to a nameless temporary file in the sorters'
/// temporary folder (engine/sort/SortFile.h), so that memory does not grow
/// with the number of deletions, and are read back from there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/sort/SortFile.h"
#include "shared/Text.h"

namespace pg {

class PgReadValues {
 public:
  /// Holding up to `inMemoryBytes` in memory.
  explicit PgReadValues(size_t inMemoryBytes);
  ~PgReadValues();
  PgReadValues(const PgReadValues&) = delete;
  PgReadValues& operator=(const PgReadValues&) = delete;

  /// How many bytes are held in memory before they go to the temporary file
  /// (for those added from now on).
  void SetInMemory(size_t bytes) { inMemory_ = bytes; }
  /// Keeps `values`; returns where they start, for Read.
  std::uint64_t Add(std::string_view values);
  /// The `length` bytes from `at` (within what was added), in `out`.
  void Read(std::uint64_t at, size_t length, Text& out) const;
  /// Drops everything kept; the temporary file goes.
  void Clear() noexcept;
  /// Whether any were ever given to the temporary file.
  bool EverSpilled() const { return everSpilled_; }

 private:
  /// Writes what memory holds to the temporary file, making it first.
  void Flush();

  size_t inMemory_;
  /// The bytes from `bufferAt_` on: all of them until the file is made.
  Text buffer_;
  std::uint64_t bufferAt_ = 0;
  std::unique_ptr<keysort::SortFile> file_;
  bool everSpilled_ = false;
};

}  // namespace pg
