/*
 * Finds a program on PATH as a shell does, searching a standard list of folders when PATH is unset
 * or empty.
 */
#include "tests/support/Programs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry, as in "/usr/bin::/bin", means the current folder.
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}
