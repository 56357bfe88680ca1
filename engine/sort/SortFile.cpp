#include "engine/sort/SortFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/sort/TemporaryFolder.h"
#include "shared/Failure.h"
#include "shared/Text.h"

namespace keysort {

namespace {

// All three mean no more room (disk full, quota spent, file over its size limit), and each gets
// the full-folder message.
bool IsFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Creates the nameless temporary file that the sorted runs live in, and turns each system error
// into a Failure that names the folder and what to change. Open picks the folder and tries a file
// without a name, falling back to a named file unlinked at once. Append writes at the recorded
// end, ReadSome reads at an offset, and Release punches out merged runs. Fail reports a full
// folder apart from other failures at making, writing or reading.
TemporaryFolder ChooseFolder(const char* what) {
  // As SQLite chooses the folder for its own temporary files.
  Text tried;
  // Whatever the search leaves in `tried` heads the list of folders in the message.
  if (std::optional<TemporaryFolder> found = FindTemporaryFolder(nullptr, &tried)) return *found;
  throw Failure(FailureKind::TemporaryFileFailed,
                Text("Cannot sort ") + what + ": none of " + tried +
                    "/var/tmp, /usr/tmp and /tmp is a folder where this user may create files. "
                    "Point TMPDIR to such a folder and try again.");
}

}  // namespace

SortFile::~SortFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SortFile::Open() {
  TemporaryFolder folder = ChooseFolder(what_);
  folder_ = std::move(folder.path);
  variable_ = std::move(folder.variable);
  // O_TMPFILE makes a file with no name in the folder, so nothing is left behind once it is
  // closed, and 0600 keeps it to this user.
  int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // errno is saved at once, before later calls can change it.
  int error = errno;
  // A full folder skips the fallback, so it is reported as full.
  if (fd < 0 && !IsFull(error)) {
    // Not every file system makes files without a name: make one with a
    // name and remove the name at once.
    std::string name = folder_ + "/twinsweep-sort-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    error = errno;
    // The open descriptor keeps the unlinked file alive until it is closed.
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) Fail(Step::Make, error);
  fd_ = fd;
}

void SortFile::Append(const std::uint8_t* p, size_t n) {
  while (n > 0) {
    // Writing at end_ rather than the file position keeps appends independent of reads, and the
    // loop finishes short writes.
    const ssize_t wrote = ::pwrite(fd_, p, n, static_cast<off_t>(end_));
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes is taken as no room and reported as ENOSPC.
    if (wrote <= 0) Fail(Step::Write, wrote < 0 ? errno : ENOSPC);
    p += wrote;
    n -= static_cast<size_t>(wrote);
    end_ += static_cast<std::uint64_t>(wrote);
  }
}

size_t SortFile::ReadSome(std::uint64_t offset, std::uint8_t* p, size_t n) const {
  for (;;) {
    const ssize_t got = n == 0 ? 0 : ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes read, including when n is 0, carries error 0, which Fail reports as the file
    // ending early.
    if (got <= 0) Fail(Step::Read, got < 0 ? errno : 0);
    return static_cast<size_t>(got);
  }
}

// FALLOC_FL_KEEP_SIZE leaves the file's length alone, so the offsets of later runs stay valid.
void SortFile::Release(std::uint64_t offset, std::uint64_t length) {
  // Only space: where the file system cannot, the bytes stay until the file
  // is closed.
  if (fd_ >= 0 && length > 0)
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length));
}

void SortFile::Fail(Step step, int error) const {
  // What to change when the folder fails: the variable that chose it.
  const Text elsewhere =
      Text("point ") + (variable_ == "SQLITE_TMPDIR" ? "SQLITE_TMPDIR" : "TMPDIR") + " to another folder";
  // The system's own words for what went wrong.
  const Text cause = error != 0 ? Text(std::strerror(error)) : Text("the file ended early");
  const Text sorting = Text("Cannot sort ") + what_ + ": ";
  // A read failure never takes the full-folder message, whatever its error.
  if (step != Step::Read && IsFull(error)) {
    throw Failure(FailureKind::TemporaryFolderFull,
                  sorting + "the temporary folder " + ShownPath(folder_) + " is full (" + cause +
                      (step == Step::Write ? Text("; ") + what_ + " are sorted there, outside the database" : "") +
                      "). Free space there, or " + elsewhere + " with more room.");
  }
  switch (step) {
    case Step::Make:
      throw Failure(FailureKind::TemporaryFileFailed, sorting + "a temporary file cannot be made in \"" + folder_ +
                                                          "\": " + cause + ". Make that folder writable, or " +
                                                          elsewhere + ".");
    case Step::Write:
      throw Failure(FailureKind::TemporaryFileFailed, sorting + "writing to the temporary file in \"" + folder_ +
                                                          "\" failed: " + cause +
                                                          ". Check the drive that holds it, or " + elsewhere + ".");
    // A read failure goes on to the last message, which speaks of reading back.
    case Step::Read: break;
  }
  throw Failure(FailureKind::TemporaryFileFailed,
                Text("Cannot read back ") + what_ + " sorted in the temporary file in \"" + folder_ + "\": " + cause +
                    ". Check the drive that holds it, or " + elsewhere + ", and try again.");
}

}  // namespace keysort
