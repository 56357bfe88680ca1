#pragma once
/// How a database path text reaches a file on this system, and the checks a
/// file must pass before the engine opens it. Refusals are plain facts that
/// name the path and what stands there; the failure's number says which fact
/// it is (shared/Failure.h), so that the caller can add advice.
#include "shared/Text.h"

namespace datafile {

/// The local path for the path text `name`: backslashes become slashes.
/// Raises Failure when `name` is a drive-letter or network path, which this
/// system cannot reach.
Text LocalPath(const Text& name);

/// The folder that holds `path` ("." for a bare file name).
Text FolderOf(const Text& path);

/// Raises Failure, in plain words naming `path` and the cause, unless `path`
/// is an existing regular file that starts like an SQLite 3 database.
/// Recognises Microsoft Jet/ACE files and says so.
void CheckDatabaseFile(const Text& path);

}  // namespace datafile
