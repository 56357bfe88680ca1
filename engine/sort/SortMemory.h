#pragma once
/// What a sorter holds in memory: one account of the bytes of its buffers,
/// now and at most, and the blocks counted in it. Both of a sorter's threads
/// take and give.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace keysort {

class MemoryAccount {
 public:
  /// `what` names what is sorted ("the rows", "the deletions") in the
  /// failures of the sorter's memory and temporary file.
  explicit MemoryAccount(const char* what) : what_(what) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  void Take(size_t bytes) {
    const size_t now = now_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t most = most_.load(std::memory_order_relaxed);
    while (now > most && !most_.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
  }
  void Give(size_t bytes) { now_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t Now() const { return now_.load(std::memory_order_relaxed); }
  size_t Most() const { return most_.load(std::memory_order_relaxed); }
  const char* What() const { return what_; }

 private:
  const char* what_;
  std::atomic<size_t> now_{0};
  std::atomic<size_t> most_{0};
};

/// A block of bytes counted in an account. Raises a Failure
/// (FailureKind::OutOfMemory) when the memory cannot be had.
class Block {
 public:
  Block(MemoryAccount& account, size_t bytes) : account_(account) { Resize(bytes); }
  ~Block() { account_.Give(size_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  /// A new block of `bytes` that starts with `keep` bytes of this one from
  /// `from`.
  void Resize(size_t bytes, size_t from = 0, size_t keep = 0);

 private:
  MemoryAccount& account_;
  std::unique_ptr<std::uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace keysort
