#pragma once
/// The program's module: one run that removes repeated press-paper pairings
/// from the main database.
#include <filesystem>

#include "shared/Text.h"

namespace AddRemove {

/// The data folder, read from the settings once per run.
extern Text DataPath;

/// The restore file of the last duplicate pass (see RestoreFile.h), or empty
/// when it deleted nothing.
extern std::filesystem::path RestoreFilePath;

/// One whole run: open the main database, purge the repeats, tell the user
/// whether the update completed, release the database. Returns the process
/// exit status: 0 after "Update completed.", 1 after "Update NOT completed.".
/// Failures other than those of the open pass through to the caller.
int Main();

/// Reads the data folder and opens its main database as mShared::MainDatabase,
/// asking the user to retry while the engine refuses. False when the user
/// gives up; the database is then not open.
bool OpenMainDatabase();

/// Deletes every row of rPaper2Press that repeats the press, paper and size
/// of the row that opens its run in press, paper and size order.
void PurgeRepeatedPairings();

}  // namespace AddRemove
