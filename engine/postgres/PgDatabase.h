#pragma once
/// A database on a PostgreSQL server, opened by PgEngine.
#include <memory>

#include "engine/Engine.h"
#include "engine/postgres/PgConnection.h"

namespace pg {

/// A database on a server.
class PgDatabase : public Database {
 public:
  /// `uri` is the connection URI it was opened with (never with a password);
  /// `identityAlwaysTable` the table opened, as stored, where its identity
  /// column is GENERATED ALWAYS.
  PgDatabase(std::shared_ptr<pg::Connection> connection, Text uri, Text identityAlwaysTable = {});
  std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) override;
  Text Name() const override;
  Text DeletionNote(const Text& table) override;
  std::shared_ptr<const RestoreDialect> Restore() const override;
  pg::Connection& Connection() { return *connection_; }

 private:
  std::shared_ptr<pg::Connection> connection_;
  Text uri_;
  Text identityAlwaysTable_;
};

}  // namespace pg
