#pragma once
/// Environment variables set or unset for a scope, and the environment of a
/// run of the built program in a test.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// Variables to set (a value) or to unset (no value) in an environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

/// `more` with the variables that point a run of the built program at a
/// test's own folders: its settings are read under `configHome`
/// (XDG_CONFIG_HOME) and, given `stateHome`, its restore files are written
/// under that (XDG_STATE_HOME), so that the run reads and writes nothing in
/// the home of whoever runs the tests.
EnvironmentChanges ProgramFolders(const std::filesystem::path& configHome,
                                  const std::optional<std::filesystem::path>& stateHome = std::nullopt,
                                  EnvironmentChanges more = {});

/// The display variables of a run shown on the X display `name` alone.
EnvironmentChanges OnXDisplay(const std::string& name);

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
