#include "shared/Text.h"

namespace {

constexpr size_t kShownHead = 96;
constexpr size_t kShownTail = 64;

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Text ShownPath(const Text& path) {
  if (path.size() <= kShownHead + kShownTail + 40) return path;
  size_t headEnd = kShownHead;
  while (headEnd > 0 && ContinuationByte(path[headEnd])) --headEnd;
  size_t tailStart = path.size() - kShownTail;
  while (tailStart < path.size() && ContinuationByte(path[tailStart])) ++tailStart;
  return path.substr(0, headEnd) + "..." + path.substr(tailStart) + " (" + std::to_string(path.size()) + " characters)";
}
