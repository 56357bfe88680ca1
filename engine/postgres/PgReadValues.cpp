/*
 * Keeps appended byte strings under one running offset: bytes before bufferAt_ lie in the
 * temporary file and bytes from it on lie in buffer_. An offset Add returned therefore stays valid
 * after any flush, and Read splits a request at that boundary.
 */
#include "engine/postgres/PgReadValues.h"

#include <algorithm>

namespace pg {

PgReadValues::PgReadValues(size_t inMemoryBytes) : inMemory_(inMemoryBytes) {}

PgReadValues::~PgReadValues() = default;

std::uint64_t PgReadValues::Add(std::string_view values) {
  // Taken before any flush, which moves the buffered bytes to the file and bufferAt_ forward by
  // the same count. E.g. 60 buffered at 0 with a bound of 100: adding 50 returns 60, flushes, then
  // buffers the 50 at 60.
  const std::uint64_t at = bufferAt_ + buffer_.size();
  if (!buffer_.empty() && buffer_.size() + values.size() > inMemory_) Flush();
  if (values.size() > inMemory_) {
    // Larger than memory may hold: straight to the file.
    Flush();
    file_->Append(reinterpret_cast<const std::uint8_t*>(values.data()), values.size());
    // Nothing stays buffered, so memory's part starts again at the file's end.
    bufferAt_ = file_->End();
    return at;
  }
  buffer_.append(values);
  return at;
}

void PgReadValues::Flush() {
  if (!file_) {
    auto file = std::make_unique<keysort::SortFile>("the deleted rows' values for the restore file");
    file->Open();
    file_ = std::move(file);
    // Stays true after Clear.
    everSpilled_ = true;
  }
  file_->Append(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
  bufferAt_ = file_->End();
  buffer_.clear();
}

void PgReadValues::Read(std::uint64_t at, size_t length, Text& out) const {
  out.resize(length);
  size_t got = 0;
  // From the file what lies before memory's part, then from memory.
  while (got < length && at + got < bufferAt_) {
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(length - got, bufferAt_ - (at + got)));
    got += file_->ReadSome(at + got, reinterpret_cast<std::uint8_t*>(out.data() + got), wanted);
  }
  // Whatever the file did not cover lies in buffer_, at offset (at + got) − bufferAt_.
  if (got < length) out.replace(got, length - got, buffer_, static_cast<size_t>(at + got - bufferAt_), length - got);
}

void PgReadValues::Clear() noexcept {
  file_.reset();
  buffer_.clear();
  bufferAt_ = 0;
}

}  // namespace pg
