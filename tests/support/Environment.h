#pragma once
/// Environment variables set or unset for a scope.
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// Sets or unsets environment variables for the object's life, and gives
/// each back as it found it when the object goes: its old value, or unset if
/// it was unset.
class EnvironmentScope {
 public:
  EnvironmentScope() = default;
  /// Sets (or, with no value, unsets) one variable at once.
  EnvironmentScope(const char* name, const std::optional<std::string>& value);
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

  /// Sets `name` to `value`, or unsets it with no value. A variable set
  /// twice gets back the value it had before the first.
  void Set(const char* name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
