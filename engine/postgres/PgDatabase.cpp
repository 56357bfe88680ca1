/*
 * Represents one PostgreSQL database reached through a shared connection and the URI it was opened
 * with. The catalog entry of the table it was opened for is kept, so DeletionNote and each
 * recordset can reuse it instead of querying the catalog again. Restore builds its dialect from
 * the session's reported text settings.
 */
#include "engine/postgres/PgDatabase.h"

#include <libpq-fe.h>

#include "engine/postgres/PgCatalog.h"
#include "engine/postgres/PgDeleteEffects.h"
#include "engine/postgres/PgEngine.h"
#include "engine/postgres/PgRecordset.h"
#include "engine/postgres/PgRestore.h"

namespace pg {

PgDatabase::PgDatabase(std::shared_ptr<pg::Connection> connection, Text uri, std::optional<FoundTable> opened)
    : connection_(std::move(connection)), uri_(std::move(uri)), opened_(std::move(opened)) {
  // Left empty unless the opened table's identity is GENERATED ALWAYS; Restore hands it to
  // PgRestore.
  if (opened_ && opened_->table.identityAlways) identityAlwaysTable_ = opened_->table.name;
}

Text PgDatabase::Name() const { return DescribeServer(uri_); }

Text PgDatabase::DeletionNote(const Text& name) {
  // The kept entry is used only when `name` equals exactly the name first asked; any other name is
  // looked up afresh.
  const std::vector<Text> triggers =
      KeepingTriggers(*connection_, opened_ && opened_->asked == name ? opened_->table : FindTable(*connection_, name));
  if (triggers.empty()) return Text();
  return "The table " + name +
         " has triggers that run before each deletion and may keep the row (RETURN NULL): " + Joined(triggers, ", ") +
         ". A run counts the rows they keep apart, as left by the database.";
}

std::shared_ptr<const RestoreDialect> PgDatabase::Restore() const {
  // The settings by which the server writes values as text, as it reports
  // them to the session.
  PgRestore::Settings settings;
  for (const char* name : {"client_encoding", "DateStyle", "IntervalStyle", "TimeZone"}) {
    // A missing handle, or a parameter the server has not reported, leaves that setting out.
    const char* value = connection_->Handle() ? PQparameterStatus(connection_->Handle(), name) : nullptr;
    if (value) settings.emplace_back(name, value);
  }
  return std::make_shared<PgRestore>(uri_, std::move(settings), identityAlwaysTable_);
}

std::shared_ptr<Recordset> PgDatabase::OpenRecordset(const Text& sql, const RecordsetOptions& options) {
  // Null when no table was opened; otherwise it points into this object's own `opened_`.
  return std::make_shared<PgRecordset>(connection_, sql, options, opened_ ? &*opened_ : nullptr);
}

}  // namespace pg
