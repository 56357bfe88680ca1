/*
 * Sends descriptor 2 into an anonymous memory file from construction until Restore. Release and
 * the destructor both call Restore, which runs only once because it clears saved_. Release then
 * rewinds the file to read it back.
 */
#include "platform/StderrCapture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace {
constexpr size_t kKept = 32768;
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  memory_ = ::memfd_create("twinsweep-stderr", MFD_CLOEXEC);
  // Without a memory file, saved_ stays -1 and standard error is left where it was.
  saved_ = memory_ >= 0 ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
  if (saved_ >= 0) ::dup2(memory_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  Restore();
  if (memory_ >= 0) ::close(memory_);
}

Text StderrCapture::Release() {
  Restore();
  Text all;
  if (memory_ >= 0 && ::lseek(memory_, 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t got;
    while (all.size() < kKept && (got = ::read(memory_, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}
