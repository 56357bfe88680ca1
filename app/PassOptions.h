#pragma once
/// What the duplicate pass gives its cursor beside the query: a stop between
/// rows on Ctrl-C, SIGTERM or Cancel; the progress shown to the user; and the
/// restore file that receives every row before its deletion is committed.
#include <filesystem>
#include <memory>

#include "app/RestoreFile.h"
#include "engine/Engine.h"
#include "platform/Progress.h"

class PassOptions {
 public:
  /// For the pass over `table` of a database whose engine writes restore
  /// files in `dialect` (Database::Restore); the restore file goes to
  /// RestoreFile::DefaultFolder().
  PassOptions(std::shared_ptr<const RestoreDialect> dialect, const Text& table);

  /// The options for the cursor; valid while this object lives.
  RecordsetOptions ForCursor();

  /// The restore file written, or empty when nothing was deleted.
  const std::filesystem::path& RestoreFilePath() const { return restore_.Path(); }

  /// What the progress display says for `progress` of the pass over `table`.
  static Text Label(const CursorProgress& progress, const Text& table);

 private:
  Text table_;
  RestoreFile restore_;
  std::unique_ptr<ProgressDisplay> display_;
};
