#pragma once
/// Small helpers for what several suites check.
#include <gtest/gtest.h>

#include <string>

#include "shared/Failure.h"

/// The description of the Failure that `action` raises; records a test
/// failure and returns "(no failure)" when it raises none.
template <class Action>
std::string FailureOf(Action&& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.Description();
  }
  ADD_FAILURE() << "no failure was raised";
  return "(no failure)";
}

/// How often `part` stands in `text` (overlaps counted).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

/// True when `text` contains `part`.
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The fixed lines of the prompt shown while the main database cannot be
/// opened; the failure's description follows them.
inline const std::string kOpenPromptLines =
    "** Error opening the main database. **\r\n"
    "The database cannot be in use by any \r\n"
    "other person or process at this time.\r\n"
    "You may need to shutdown the other \r\n"
    "computers on the network to release\r\n"
    "the main database\r\n";
