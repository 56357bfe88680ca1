#include "tests/support/Environment.h"

#include <stdlib.h>

namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace

EnvironmentScope::EnvironmentScope(const char* name, const std::optional<std::string>& value) { Set(name, value); }

void EnvironmentScope::Set(const char* name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name);
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  Put(name, value);
}

EnvironmentScope::~EnvironmentScope() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
}
