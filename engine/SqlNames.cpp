/*
 * Helpers for SQL names. SameName folds only A to Z, so other letters must match byte for byte.
 * QuotedName doubles inner quotes. CommentText turns bytes below 0x20 and 0x7f into '?'.
 */
#include "engine/SqlNames.h"

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameName(const Text& a, const Text& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

Text CommentText(Text text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

Text QuotedName(const Text& name) {
  Text quoted = "\"";
  for (char c : name) quoted += c == '"' ? Text("\"\"") : Text(1, c);
  return quoted + "\"";
}
