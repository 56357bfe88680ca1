/*
 * Writes sorted runs one after another into the sorter's temporary file through one chunk drawn
 * from the memory account, and keeps each run's offset and length. Add fills the chunk, a record
 * that overflows it flushes it, and one larger than the chunk goes straight to the file. EndRun
 * flushes and notes the run, and DropFirst gives merged runs back.
 */
#include "engine/sort/RunFile.h"

#include <cstring>

namespace keysort {

RunFile::RunFile(MemoryAccount& account, size_t chunkBytes)
    : account_(account), chunkBytes_(chunkBytes), file_(account.What()) {}

void RunFile::Open() {
  if (!file_.IsOpen()) file_.Open();
}

void RunFile::AddBeyondChunk(const std::uint8_t* record, size_t size) {
  if (!chunk_) {
    Open();
    chunk_.emplace(account_, chunkBytes_);
  }
  // Flushing before the oversized write keeps the bytes in the order they were added.
  if (used_ + size > chunk_->size()) Flush();
  if (size > chunk_->size()) {
    Write(record, size);
    return;
  }
  std::memcpy(chunk_->data() + used_, record, size);
  used_ += size;
}

void RunFile::Flush() {
  Write(chunk_->data(), used_);
  used_ = 0;
}

void RunFile::Write(const std::uint8_t* p, size_t n) {
  try {
    file_.Append(p, n);
  } catch (...) {
    // The run being written is dropped whole: one written again after a
    // failure starts afresh.
    used_ = 0;
    // Moving the run's start past the partial bytes leaves them in no run.
    runStart_ = file_.End();
    throw;
  }
}

void RunFile::EndRun() {
  if (chunk_) Flush();
  if (file_.End() > runStart_) runs_.push_back(Run{runStart_, file_.End() - runStart_});
  runStart_ = file_.End();
}

void RunFile::StopWriting() noexcept {
  chunk_.reset();
  used_ = 0;
}

void RunFile::DropFirst(size_t count) {
  for (size_t r = 0; r < count; ++r) file_.Release(runs_[r].offset, runs_[r].length);
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace keysort
