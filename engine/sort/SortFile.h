#pragma once
/// A sorter's temporary file: sorted runs are written at its end and read
/// back from anywhere in it (engine/sort/RunFile.h).
///
/// It goes where SQLite puts its own temporary files: the first of
/// SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp and /tmp that is a writable
/// folder (engine/sort/TemporaryFolder.h). It has no name from the moment it
/// is made, so nothing is left behind, not even after a crash; closing it
/// frees its space.
///
/// Every failure raises a Failure that names the folder, says what the
/// system said and what to do: FailureKind::TemporaryFolderFull when the
/// folder's drive is full, FailureKind::TemporaryFileFailed otherwise.
#include <cstddef>
#include <cstdint>
#include <string>

namespace keysort {

class SortFile {
 public:
  /// No file yet: Open makes it. `what` names what is sorted in failures
  /// ("the rows").
  explicit SortFile(const char* what) : what_(what) {}
  /// Closes the file.
  ~SortFile();
  SortFile(const SortFile&) = delete;
  SortFile& operator=(const SortFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  /// Chooses the folder and makes the file in it.
  void Open();
  /// Writes `n` bytes at the end of the file.
  void Append(const std::uint8_t* p, size_t n);
  /// Where the next Append writes: the file's size.
  std::uint64_t End() const { return end_; }
  /// Reads between 1 and `n` bytes from `offset` into `p` and says how many;
  /// reading past the end is a failure.
  size_t ReadSome(std::uint64_t offset, std::uint8_t* p, size_t n) const;
  /// Gives the space of `length` bytes from `offset`, which will not be
  /// read again, back to the drive where the file system can; the file
  /// keeps its size.
  void Release(std::uint64_t offset, std::uint64_t length);

 private:
  enum class Step { Make, Write, Read };
  /// Raises the failure of `step` with the system's error number `error`
  /// (0 for a file that ended early).
  [[noreturn]] void Fail(Step step, int error) const;

  const char* what_;
  int fd_ = -1;
  std::string folder_;
  std::string variable_;  ///< the variable that chose the folder; empty for a fixed one
  std::uint64_t end_ = 0;
};

}  // namespace keysort
