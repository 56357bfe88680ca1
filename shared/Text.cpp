/*
 * Byte-level helpers for ASCII letter case, trimming and joining, and for how time spans and long
 * paths are worded in messages.
 */
#include "shared/Text.h"

namespace {

constexpr size_t kShownHead = 96;
constexpr size_t kShownTail = 64;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Text AsciiUpper(Text text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

Text AsciiLower(Text text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Text Trim(const Text& text) {
  constexpr const char* kBlank = " \t\n\v\f\r";
  const size_t start = text.find_first_not_of(kBlank);
  if (start == Text::npos) return "";
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

bool StartsWith(const Text& text, const Text& start) { return text.compare(0, start.size(), start) == 0; }

Text Joined(const std::vector<Text>& parts, const Text& separator) {
  Text joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : separator) + parts[i];
  return joined;
}

Text SecondsText(std::chrono::milliseconds span) {
  const long long ms = span.count();
  // Whole seconds print without decimals: 1000 ms gives "1 second", 3000 ms gives "3 seconds".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  // Otherwise the span is rounded to tenths: 2549 ms gives (2549+50)/100 = 25 tenths, shown as
  // "2.5 seconds".
  const long long tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " seconds";
}

Text ShownPath(const Text& path) {
  // Paths of at most 200 bytes (96 + 64 + 40) stay whole.
  if (path.size() <= kShownHead + kShownTail + 40) return path;
  size_t headEnd = kShownHead;
  while (headEnd > 0 && ContinuationByte(path[headEnd])) --headEnd;
  size_t tailStart = path.size() - kShownTail;
  while (tailStart < path.size() && ContinuationByte(path[tailStart])) ++tailStart;
  return path.substr(0, headEnd) + "..." + path.substr(tailStart) + " (" + std::to_string(path.size()) + " characters)";
}
