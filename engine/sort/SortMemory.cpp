/*
 * Replaces a block's buffer with a fresh allocation, carries a slice of the old bytes over, and
 * moves the account from the old size to the new.
 */
#include "engine/sort/SortMemory.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "shared/Failure.h"

namespace keysort {

void Block::Resize(size_t bytes, size_t from, size_t keep) {
  std::unique_ptr<std::uint8_t[]> data;
  try {
    data = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  } catch (const std::bad_alloc&) {
    throw Failure(FailureKind::OutOfMemory,
                  Text("Cannot sort ") + account_.What() + ": there is not enough memory for a buffer of " +
                      std::to_string(bytes >> 10) + " KiB. Close other programs and try again.");
  }
  // Taken before the old size is given back, so Most counts both buffers, which are both held
  // during the copy.
  account_.Take(bytes);
  if (keep > 0) std::memcpy(data.get(), data_.get() + from, keep);
  data_ = std::move(data);
  account_.Give(size_);
  size_ = bytes;
}

}  // namespace keysort
