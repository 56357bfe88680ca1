#pragma once
#include <exception>

#include "shared/Text.h"

/// What an engine operation or a platform service raises when it fails: a
/// number and a description in the words of whoever raised it.
class Failure : public std::exception {
 public:
  Failure(long number, Text description);

  long Number() const noexcept { return number_; }
  const Text& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  long number_;
  Text description_;
};

/// Numbers of the failures that the program's own services raise (the engine
/// uses the database library's result codes).
namespace FailureNumber {
inline constexpr long SettingsUnreadable = 1001;
inline constexpr long SettingsMalformed = 1002;
inline constexpr long MessageBoxFailed = 1003;
inline constexpr long Interrupted = 1004;
inline constexpr long RestoreFileUnwritable = 1005;
inline constexpr long Cancelled = 1006;
}  // namespace FailureNumber
