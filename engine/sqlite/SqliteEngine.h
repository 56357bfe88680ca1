#pragma once
/// The engine behind DBEngine(): SQLite 3 database files.
#include <memory>

#include "engine/Engine.h"

namespace sqlite {

class Connection;

class SqliteEngine : public Engine {
 public:
  /// How long an operation waits for another connection's lock before it
  /// fails, unless changed with SetBusyTimeout. (Not the statements of the
  /// transactions that apply deletions: while they hold the write lock they
  /// wait no longer than their commit, see SqliteDeletionWriter.)
  static constexpr int kDefaultBusyTimeoutMs = 3000;

  SqliteEngine();

  /// Opens an existing SQLite file and proves that it can be read and, unless
  /// `readOnly`, written; raises Failure in plain words otherwise. A file in
  /// WAL mode on something that may be a share is refused before SQLite
  /// opens it, so that nothing is written beside it.
  std::shared_ptr<Database> OpenDatabase(const Text& name, const OpenOptions& options = {}) override;

  void SetBusyTimeout(int milliseconds) { busyTimeoutMs_ = milliseconds; }

 private:
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
};

/// A database opened by SqliteEngine.
class SqliteDatabase : public Database {
 public:
  /// `path` is the file's local path.
  SqliteDatabase(std::shared_ptr<Connection> connection, Text path, Text shareCaveat);
  std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) override;
  Text ShareCaveat() const override { return shareCaveat_; }
  Text DeletionNote(const Text& table) override;
  Text Name() const override { return path_; }
  std::shared_ptr<const RestoreDialect> Restore() const override;

 private:
  std::shared_ptr<Connection> connection_;
  Text path_;
  Text shareCaveat_;
};

}  // namespace sqlite
