#pragma once
/// The program's module: one repair that removes repeated press-paper pairings
/// from the main database.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>

#include "engine/Engine.h"
#include "shared/Text.h"

namespace AddRemove {

/// The data folder, read from the settings once each time the program runs.
extern Text DataPath;

/// One whole repair: open the main database, purge the repeats, tell the user
/// whether the update completed, release the database. Returns the process
/// exit status: 0 after "Update completed.", 1 after "Update NOT completed.".
/// Failures other than those of the open pass through to the caller.
int Main();

/// A preview of a repair: opens the main database read-only (asking the user to
/// retry as a repair does), lists on `out` the repeats that a repair would delete,
/// one line each, then their count, and changes nothing. Returns the process
/// exit status: 0 after the list, 1 when the user gave up at the open.
int Preview(std::ostream& out);

/// Reads the data folder and the server setting (Server in the [Data]
/// section, a postgresql:// URI, which names the main database instead of
/// the file in the data folder) and opens the main database as
/// mShared::MainDatabase, asking the user to retry while the engine refuses. False when the user
/// gives up; the database is then not open. `options.readOnly` opens it for
/// reading only: never written, never locked for writing.
bool OpenMainDatabase(const OpenOptions& options = {});

/// What a duplicate pass did.
struct PassResult {
  CursorCounts counts;  ///< What the pass did, counted.
  /// The restore file it wrote (see RestoreFile.h), or empty when it
  /// deleted nothing.
  std::filesystem::path restoreFile;
};

/// Deletes every row of rPaper2Press that repeats the press, paper and size
/// of the row that opens its run in press, paper and size order.
PassResult PurgeRepeatedPairings();

/// The one walk that both a repair and a preview make over `pairings`, a cursor
/// in press, paper and size order: `onRepeat` is called, standing on it, on
/// every row that repeats the press, paper and size of the row that opens its
/// run. What it does there is the only difference between the two.
void WalkRepeats(Recordset& pairings, const std::function<void()>& onRepeat);

/// Walks rPaper2Press as PurgeRepeatedPairings does and writes to `out`, for
/// every row that it would delete, its row identity, press, paper and size,
/// separated by tabs. Deletes nothing. Returns how many rows it wrote.
std::int64_t ListRepeatedPairings(std::ostream& out);

/// What a repair tells after its pass, one line per count (CR LF between
/// lines), the restore file unless `restoreFile` is empty, and `note` as a
/// last line unless it is empty.
Text Summary(const CursorCounts& counts, const Text& restoreFile, const Text& note = Text());

}  // namespace AddRemove
