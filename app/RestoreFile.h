#pragma once
/// The restore file of one repair: an SQL script that puts back every row the
/// repair deletes, with its own identity and every value as it was stored, in
/// the dialect of the database's engine (RestoreDialect in engine/Engine.h):
///
///   sqlite3 CVNdata.MDB < FILE        (a database file)
///   psql 'postgresql://...' -f FILE   (a database on a server)
///
/// The script holds one BEGIN ... COMMIT group per commit of deletions, one
/// INSERT statement a line (for the sqlite3 shell a group first names the
/// table and its columns once, in a temporary view, restored, whose rows an
/// INSTEAD OF trigger puts into the table, so that a row's statement is only
/// "INSERT INTO restored VALUES (...);"). A group is written whole and
/// synced to the disk before its deletions are committed, so the file never
/// lacks a row whose deletion was committed. A repair killed while a group was being written
/// leaves that group without its COMMIT: the shell then rolls it back at the
/// end of the input, which is right, since none of its deletions was
/// committed. A row whose identity has been taken again is refused and the
/// rest restored: the sqlite3 shell goes on past a failed statement, and
/// the file for psql tells psql to undo only the statement that failed
/// (ON_ERROR_ROLLBACK) and to go on (ON_ERROR_STOP off).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/Engine.h"

class RestoreFile : public DeletionJournal {
 public:
  /// The restore file written in `dialect`, made in `folder` when the first
  /// row comes, and named after the dialect's file stem (the database) and
  /// `runStart` in UTC: CVNdata.MDB-20240131T142502Z.sql.
  RestoreFile(std::shared_ptr<const RestoreDialect> dialect, std::filesystem::path folder,
              std::chrono::system_clock::time_point runStart);
  ~RestoreFile() override;
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  /// Where restore files go: ${XDG_STATE_HOME:-$HOME/.local/state}/Corvane/twinsweep
  /// (a relative XDG_STATE_HOME counts as unset); empty when neither is set,
  /// and then Add raises Failure saying so.
  static std::filesystem::path DefaultFolder();

  void Start(const Text& table, const std::vector<Text>& columns, const Text& identityColumn) override;
  /// Creates the file with the first row. Raises Failure naming the folder
  /// when the file cannot be made.
  void Add(const std::vector<DbValue>& row) override;
  /// Writes the rows added since the last call as one group and syncs the
  /// file. Raises Failure naming the folder when that fails; from then on
  /// every call raises it again.
  void Sync() override;

  /// The file, or empty while no row has come.
  const std::filesystem::path& Path() const { return path_; }

 private:
  void Create();
  [[noreturn]] void Fail(const Text& what, int error);
  void WriteAll(const std::string& text);

  std::shared_ptr<const RestoreDialect> dialect_;
  std::filesystem::path folder_;
  std::chrono::system_clock::time_point runStart_;
  std::filesystem::path path_;
  int fd_ = -1;
  /// The folders whose entries the first Sync makes durable: the parent of
  /// each folder made for the file, then the file's own.
  std::vector<std::filesystem::path> foldersToSync_;
  Text failure_;  ///< The description of the failure that broke the file, once one did.
  /// What starts a group, and each row's statement up to its values (see
  /// RestoreDialect::GroupHead); which of a row's values go in.
  std::string groupHead_;
  std::string insertHead_;
  std::vector<bool> written_;
  /// Whether a group (BEGIN; ...) has been started and not yet committed.
  bool groupOpen_ = false;
  /// What a group may hold in memory before it is written ahead.
  static constexpr size_t kMostBuffered = size_t{1} << 20;
  std::string group_;  ///< The statements of the group being gathered.
};
