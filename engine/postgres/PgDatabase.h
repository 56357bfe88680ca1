#pragma once
/// A database on a PostgreSQL server, opened by PgEngine.
#include <memory>
#include <optional>

#include "engine/Engine.h"
#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgConnection.h"

namespace pg {

/// A database on a server.
class PgDatabase : public Database {
 public:
  /// `uri` is the connection URI it was opened with (never with a password);
  /// `opened` the table it was opened for, as the catalog gave it then, which
  /// its cursors and DeletionNote take instead of reading the catalog again.
  PgDatabase(std::shared_ptr<pg::Connection> connection, Text uri, std::optional<FoundTable> opened = {});
  std::shared_ptr<Recordset> OpenRecordset(const Text& sql, const RecordsetOptions& options = {}) override;
  Text Name() const override;
  Text DeletionNote(const Text& table) override;
  std::shared_ptr<const RestoreDialect> Restore() const override;
  pg::Connection& Connection() { return *connection_; }

 private:
  std::shared_ptr<pg::Connection> connection_;
  Text uri_;
  std::optional<FoundTable> opened_;
  /// The table opened, as stored, where its identity column is GENERATED ALWAYS.
  Text identityAlwaysTable_;
};

}  // namespace pg
