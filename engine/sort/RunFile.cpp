#include "engine/sort/RunFile.h"

#include <cstring>

namespace keysort {

RunFile::RunFile(MemoryAccount& account, size_t chunkBytes)
    : account_(account), chunkBytes_(chunkBytes), file_(account.What()) {}

void RunFile::Open() {
  if (!file_.IsOpen()) file_.Open();
}

void RunFile::Add(const std::uint8_t* record, size_t size) {
  if (!chunk_) {
    Open();
    chunk_.emplace(account_, chunkBytes_);
  }
  if (used_ + size > chunk_->size()) Flush();
  if (size > chunk_->size()) {
    file_.Append(record, size);
    return;
  }
  std::memcpy(chunk_->data() + used_, record, size);
  used_ += size;
}

void RunFile::Flush() {
  file_.Append(chunk_->data(), used_);
  used_ = 0;
}

void RunFile::EndRun() {
  if (chunk_) Flush();
  if (file_.End() > runStart_) runs_.push_back(Run{runStart_, file_.End() - runStart_});
  runStart_ = file_.End();
}

void RunFile::StopWriting() {
  if (chunk_ && used_ > 0) Flush();
  chunk_.reset();
}

void RunFile::DropFirst(size_t count) {
  for (size_t r = 0; r < count; ++r) file_.Release(runs_[r].offset, runs_[r].length);
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace keysort
