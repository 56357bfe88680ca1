/*
 * Tries the candidates in SQLite's order and returns the first usable folder, together with the
 * name of what chose it.
 */
#include "engine/sort/TemporaryFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace keysort {

namespace {

// A usable folder is set, not empty, a folder after following links, and writable and enterable by
// this process.
bool Usable(const char* path) {
  struct stat st {};
  return path != nullptr && *path != 0 && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

}  // namespace

std::optional<TemporaryFolder> FindTemporaryFolder(const char* pragmaFolder, Text* tried) {
  if (Usable(pragmaFolder)) return TemporaryFolder{pragmaFolder, "PRAGMA temp_store_directory"};
  for (const char* variable : {"SQLITE_TMPDIR", "TMPDIR"}) {
    const char* path = std::getenv(variable);
    if (Usable(path)) return TemporaryFolder{path, variable};
    // Unset variables are not listed; only set ones that failed are.
    if (path != nullptr && tried) *tried += Text(variable) + " (\"" + path + "\"), ";
  }
  for (const char* path : {"/var/tmp", "/usr/tmp", "/tmp"}) {
    if (Usable(path)) return TemporaryFolder{path, ""};
  }
  return std::nullopt;
}

}  // namespace keysort
