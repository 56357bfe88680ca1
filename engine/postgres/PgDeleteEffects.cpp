#include "engine/postgres/PgDeleteEffects.h"

#include <libpq-fe.h>

#include <charconv>

#include "engine/SqlNames.h"
#include "engine/postgres/PgDeletePlan.h"

namespace pg {

std::vector<Text> KeepingTriggers(Connection& connection, const PgTable& table) {
  // tgtype: ROW (1), BEFORE (2) and DELETE (8), all three.
  pg::Result triggers = connection.Exec(
      "WITH RECURSIVE tree(oid) AS (SELECT $1::oid UNION ALL "
      " SELECT i.inhrelid FROM pg_inherits i JOIN tree ON i.inhparent = tree.oid) "
      "SELECT DISTINCT g.tgname FROM pg_trigger g JOIN tree ON g.tgrelid = tree.oid "
      "WHERE NOT g.tgisinternal AND g.tgenabled <> 'D' AND (g.tgtype & 11) = 11 ORDER BY 1",
      "Cannot look up the triggers of the table " + table.name, {table.oid});
  std::vector<Text> names;
  for (int i = 0; i < PQntuples(triggers.get()); ++i) names.push_back(PQgetvalue(triggers.get(), i, 0));
  return names;
}

/// Refuses a table with a rule that replaces its deletions (ON DELETE DO
/// INSTEAD): a DELETE there may do something else entirely, so neither what
/// it removed nor a restore file could be told.
void RefuseDeleteRules(Connection& connection, const PgTable& table) {
  pg::Result rules = connection.Exec(
      "SELECT r.rulename FROM pg_rewrite r WHERE r.ev_class = $1::oid AND r.ev_type = '4' AND r.is_instead "
      "AND r.ev_enabled <> 'D' ORDER BY r.rulename",
      "Cannot look up the rules of the table " + table.name, {table.oid});
  const int count = PQntuples(rules.get());
  if (count == 0) return;
  std::vector<Text> names;
  for (int i = 0; i < count; ++i) names.push_back(PQgetvalue(rules.get(), i, 0));
  const Text one = QuotedName(names.front());
  throw Failure(FailureKind::ServerDeleteRule,
                "The table " + table.name + " in " + connection.Server() + " has " + (count == 1 ? "a rule" : "rules") +
                    " that replace" + (count == 1 ? "s" : "") +
                    " its deletions (ON DELETE DO INSTEAD): " + Joined(names, ", ") +
                    ". A DELETE there does what the rule says instead, so Twinsweep cannot tell what it removed or "
                    "changed, nor write an honest restore file; nothing was changed. Run the repair with the rule "
                    "disabled (ALTER TABLE " +
                    table.sqlName + " DISABLE RULE " + one + ", and ENABLE RULE " + one +
                    " after it), or drop it for the repair, as the shop decides; then press OK.");
}

PgLeftRows::PgLeftRows(Connection& connection, const PgDeletePlan& plan)
    : connection_(connection), triggers_(plan.KeepingTriggers()) {
  const PgTable& table = plan.Table();
  const Text& key = plan.Key();
  // A row a trigger kept is one the DELETE locked (it locks each row before
  // its BEFORE trigger runs) or one the trigger updated in this transaction
  // (a soft delete's flag), and it is still there: a row another program
  // changed first was never reached, as its lock held the DELETE off.
  // (txid_current() carries the epoch above the 32 bits of an xid.)
  find_ = kOnPrimary + ("SELECT t." + key) + " FROM " + table.sqlName + " t WHERE t." + key +
          " = ANY($1::int8[]) AND (t.xmin::text::int8 = txid_current() % 4294967296 "
          "OR t.xmax::text::int8 = txid_current() % 4294967296)";
}

std::set<std::int64_t> PgLeftRows::Find(const std::vector<std::int64_t>& ids, const Text& doing) {
  std::set<std::int64_t> left;
  if (!Possible() || ids.empty()) return left;
  Text array = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) array += ',';
    array += std::to_string(ids[i]);
  }
  array += '}';
  pg::Result rows = connection_.Exec(find_, doing, {array});
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    const char* id = PQgetvalue(rows.get(), row, 0);
    std::int64_t value = 0;
    std::from_chars(id, id + PQgetlength(rows.get(), row, 0), value);
    left.insert(value);
  }
  return left;
}

}  // namespace pg
