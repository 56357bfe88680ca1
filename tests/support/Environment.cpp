/*
 * Builds environment changes for child programs and sets the test's own environment for a scope.
 * EnvironmentScope records each variable's earlier value before every Set and restores them in
 * reverse order, so a variable set twice ends at its value before the first Set.
 */
#include "tests/support/Environment.h"

#include <stdlib.h>

namespace {

// A nullopt value removes the variable.
void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace

// These values override the same keys in `more`; XDG_STATE_HOME is set only when `stateHome` is
// given.
EnvironmentChanges ProgramFolders(const std::filesystem::path& configHome,
                                  const std::optional<std::filesystem::path>& stateHome, EnvironmentChanges more) {
  more["XDG_CONFIG_HOME"] = configHome.string();
  if (stateHome) more["XDG_STATE_HOME"] = stateHome->string();
  return more;
}

EnvironmentChanges OnXDisplay(const std::string& name) {
  return {{"DISPLAY", name}, {"WAYLAND_DISPLAY", std::nullopt}};
}

EnvironmentScope::EnvironmentScope(const char* name, const std::optional<std::string>& value) { Set(name, value); }

void EnvironmentScope::Set(const char* name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  Put(name, value);
}

EnvironmentScope::~EnvironmentScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
}
