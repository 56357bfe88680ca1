#pragma once
/// Sorted runs one after another in a sorter's temporary file
/// (engine/sort/SortFile.h), written through a chunk counted in the sorter's
/// memory account. A record is any run of bytes; its format is the sorter's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/sort/SortFile.h"
#include "engine/sort/SortMemory.h"

namespace keysort {

class RunFile {
 public:
  struct Run {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  ///< in bytes
  };

  /// No file until the first record, or Open; records go out through a
  /// chunk of `chunkBytes`.
  RunFile(MemoryAccount& account, size_t chunkBytes);

  bool IsOpen() const { return file_.IsOpen(); }
  /// Makes the file now (nothing when it is open).
  void Open();
  /// Appends a record to the run being written; a record larger than the
  /// chunk goes out on its own.
  void Add(const std::uint8_t* record, size_t size) {
    if (chunk_ && used_ + size <= chunk_->size()) {
      std::memcpy(chunk_->data() + used_, record, size);
      used_ += size;
      return;
    }
    AddBeyondChunk(record, size);
  }
  /// Ends the run being written; an empty one is no run.
  void EndRun();
  /// Gives the chunk back to the account until the next Add. Between runs:
  /// what was added since the last EndRun is dropped.
  void StopWriting() noexcept;

  /// The runs, in the order written.
  const std::vector<Run>& Runs() const { return runs_; }
  /// Forgets the first `count` runs, which will not be read again, and gives
  /// their space back to the drive.
  void DropFirst(size_t count);
  /// Reads between 1 and `n` bytes from `offset` into `p` and says how many.
  size_t ReadSome(std::uint64_t offset, std::uint8_t* p, size_t n) const { return file_.ReadSome(offset, p, n); }

 private:
  /// Add where the record does not fit in what is left of the chunk.
  void AddBeyondChunk(const std::uint8_t* record, size_t size);
  void Flush();
  /// Appends to the file; a failure drops the run being written.
  void Write(const std::uint8_t* p, size_t n);

  MemoryAccount& account_;
  const size_t chunkBytes_;
  SortFile file_;
  std::optional<Block> chunk_;
  size_t used_ = 0;  ///< the bytes in the chunk
  std::uint64_t runStart_ = 0;
  std::vector<Run> runs_;
};

}  // namespace keysort
