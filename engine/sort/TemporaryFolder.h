#pragma once
/// Where SQLite keeps its temporary files, and the sorters their own: the
/// one rule for both.
#include <optional>

#include "shared/Text.h"

namespace keysort {

/// A folder for temporary files, and what named it: the variable
/// (SQLITE_TMPDIR, TMPDIR), "PRAGMA temp_store_directory", or empty for the
/// fixed ones.
struct TemporaryFolder {
  Text path;
  Text variable;
};

/// As SQLite's unix layer picks it: the first of `pragmaFolder` (SQLite's
/// PRAGMA temp_store_directory, which only the SQLite engine can read; the
/// program never sets it), SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp and
/// /tmp that is a folder this process may write and enter; nothing when none
/// is. `tried`, when given, gets the variables that were set to no such
/// folder, as `NAME ("value"), ` each.
std::optional<TemporaryFolder> FindTemporaryFolder(const char* pragmaFolder = nullptr, Text* tried = nullptr);

}  // namespace keysort
