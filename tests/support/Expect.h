#pragma once
/// Small helpers for what several suites check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "shared/Failure.h"

/// A Failure as a test caught it: its kind, the number a user is shown for
/// it, and its description.
struct Caught {
  std::optional<FailureKind> kind;
  long number = 0;
  std::string description;
};

/// Shows a failure's kind in a test's message by its value.
inline void PrintTo(FailureKind kind, std::ostream* out) { *out << "FailureKind " << static_cast<long>(kind); }

/// The Failure that `action` raises; records a test failure and returns no
/// kind, number 0 and "(no failure)" when it raises none.
template <class Action>
Caught CaughtFailure(Action&& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return Caught{failure.Kind(), failure.Number(), failure.Description()};
  }
  ADD_FAILURE() << "no failure was raised";
  return Caught{std::nullopt, 0, "(no failure)"};
}

/// The description of the Failure that `action` raises (see CaughtFailure).
template <class Action>
std::string FailureOf(Action&& action) {
  return CaughtFailure(std::forward<Action>(action)).description;
}

/// Skips the current test, saying why, when `part` (a cluster, a pooler: any
/// object with Available() and Missing()) cannot be had; in CI (CI set) a
/// missing part fails the test instead. `what` names it in CI's message.
#define REQUIRE_AVAILABLE(part, what)                                                \
  do {                                                                               \
    if (!(part).Available()) {                                                       \
      if (getenv("CI")) FAIL() << "no " << (what) << " in CI: " << (part).Missing(); \
      GTEST_SKIP() << (part).Missing();                                              \
    }                                                                                \
  } while (0)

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
