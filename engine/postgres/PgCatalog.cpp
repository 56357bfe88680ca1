/*
 * Reads the server's catalog for one table. FindTable resolves a name typed in any letter case,
 * then records each column's type, text category, collation traits and key role. It also records
 * whether the table has partitions or children. RequireRowIdentity and RequireColumn turn what
 * FindTable found into failures when the table cannot be used. FindReferences builds, for each
 * foreign key pointing at the table, an SQL test of whether a referencing row exists.
 */
#include "engine/postgres/PgCatalog.h"

#include <libpq-fe.h>

#include "engine/SqlNames.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

Text PgTable::Quoted(int position) const { return QuotedName(At(position).name); }

Text PgTable::ExactText(int position, const Text& value) const {
  // An empty `value` means the column itself; otherwise `value` is an expression used in its
  // place.
  const Text column = value.empty() ? Quoted(position) : value;
  // A cast of char to text drops its trailing spaces: its output function
  // keeps them.
  if (At(position).type == kBpchar) return "textin(bpcharout(" + column + ")) COLLATE \"C\"";
  return column + "::text COLLATE \"C\"";
}

PgTable FindTable(Connection& connection, const Text& name) {
  const Text doing = "Cannot look up the table " + name;
  // Ordinary and partitioned tables on the search path, matched in any letter case. The exact
  // spelling sorts first, then the all-lowercase one, then the rest by name.
  pg::Result found = connection.Exec(
      "SELECT c.oid::text, c.relname, quote_ident(n.nspname) || '.' || quote_ident(c.relname) "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ('r', 'p') AND pg_table_is_visible(c.oid) AND lower(c.relname) = lower($1) "
      "ORDER BY (c.relname = $1) DESC, (c.relname = lower($1)) DESC, c.relname",
      doing, {name});
  const int rows = PQntuples(found.get());
  if (rows == 0) {
    // The name may be something else that reads like a table.
    pg::Result other = connection.Exec(
        "SELECT c.relname, CASE c.relkind WHEN 'v' THEN 'a view' WHEN 'm' THEN 'a materialized view' "
        "ELSE 'a foreign table' END "
        "FROM pg_class c WHERE c.relkind IN ('v', 'm', 'f') AND pg_table_is_visible(c.oid) "
        "AND lower(c.relname) = lower($1) "
        "ORDER BY (c.relname = $1) DESC, (c.relname = lower($1)) DESC, c.relname",
        doing, {name});
    // Only when no table matches is the name checked against views, materialized views and foreign
    // tables, so the failure can say what it is instead.
    if (PQntuples(other.get()) > 0)
      throw Failure(FailureKind::ServerTableNotATable, Text(PQgetvalue(other.get(), 0, 0)) + " in " +
                                                           connection.Server() + " is " +
                                                           PQgetvalue(other.get(), 0, 1) +
                                                           ", not a table: its rows live elsewhere, and repeats "
                                                           "cannot be deleted through it.");
    throw Failure(FailureKind::ServerTableMissing, "There is no table " + name + " in " + connection.Server() +
                                                       " (nor one whose name differs only in letter case).");
  }
  const Text best = PQgetvalue(found.get(), 0, 1);
  // With name Orders and tables ORDERS and orders, the lowercase one is taken. With ORDERS and
  // OrDeRs neither is preferred, and the lookup fails rather than pick one. A single
  // case-insensitive match is taken whatever its spelling.
  if (best != name && best != AsciiLower(name) && rows > 1)
    throw Failure(FailureKind::ServerTableUnusable,
                  "Several tables in " + connection.Server() + " are named " + name +
                      " in different letter case; ask the administrator to rename all but one.");
  PgTable table;
  table.oid = PQgetvalue(found.get(), 0, 0);
  table.name = best;
  table.sqlName = PQgetvalue(found.get(), 0, 2);
  // Result fields read by position below: 0 name, 1 type, 2 string category, 3 sole primary-key
  // column, 4 deterministic collation (true without a collation), 5 byte order, 6 generated, 7
  // identity always, 8 base type, 9 collation name.
  pg::Result columns = connection.Exec(
      "SELECT a.attname, a.atttypid::text, t.typcategory = 'S', "
      "a.attnum = (SELECT i.indkey[0] FROM pg_index i WHERE i.indrelid = a.attrelid AND i.indisprimary "
      "AND i.indnatts = 1), "
      "COALESCE((SELECT l.collisdeterministic FROM pg_collation l WHERE l.oid = a.attcollation), true), "
      // Whether the collation (the database's for "default") is libc's C,
      // POSIX or C.UTF-8, which order as the bytes do. (The provider is read
      // through to_jsonb so that servers that name none read as libc.)
      "COALESCE((SELECT COALESCE(to_jsonb(l) ->> 'collprovider', 'c') = 'c' AND l.collcollate IN ('C', 'POSIX') "
      " OR COALESCE(to_jsonb(l) ->> 'collprovider', 'c') = 'c' AND l.collcollate IN ('C.UTF-8', 'C.utf8') "
      "   AND pg_encoding_to_char(d.encoding) = 'UTF8' "
      " FROM pg_collation l WHERE l.oid = a.attcollation AND l.collname <> 'default'), "
      " COALESCE(to_jsonb(d) ->> 'datlocprovider', 'c') = 'c' AND (d.datcollate IN ('C', 'POSIX') "
      " OR d.datcollate IN ('C.UTF-8', 'C.utf8') AND pg_encoding_to_char(d.encoding) = 'UTF8')), "
      "a.attgenerated <> '', a.attidentity = 'a', "
      "(WITH RECURSIVE b(oid, base) AS (SELECT t.oid, t.typbasetype UNION ALL "
      " SELECT d.oid, d.typbasetype FROM pg_type d JOIN b ON d.oid = b.base) "
      " SELECT oid::text FROM b WHERE base = 0), "
      "COALESCE((SELECT l.collname FROM pg_collation l WHERE l.oid = a.attcollation), '') "
      "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
      "JOIN pg_database d ON d.datname = current_database() "
      "WHERE a.attrelid = $1::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
      doing, {table.oid});
  for (int i = 0; i < PQntuples(columns.get()); ++i) {
    auto value = [&](int field) { return PQgetvalue(columns.get(), i, field); };
    PgTable::Column& column = table.columns.emplace_back();
    column.name = value(0);
    column.type = static_cast<unsigned>(std::stoul(value(1)));
    // A domain is followed down its chain of base types to the type that has none; for a plain
    // type that is the type itself.
    column.baseType = static_cast<unsigned>(std::stoul(value(8)));
    column.isText = value(2)[0] == 't';
    column.deterministic = value(4)[0] == 't';
    // When the column's collation is "default", or it has none, the first subquery finds no row,
    // and the database's own collation decides.
    column.byteOrder = value(5)[0] == 't';
    column.generated = value(6)[0] == 't';
    column.collation = value(9);
    // Only a primary key of exactly one column marks a column. identityAlways is set if any column
    // is GENERATED ALWAYS AS IDENTITY.
    if (value(3)[0] == 't') table.primaryKey = i;
    if (value(7)[0] == 't') table.identityAlways = true;
  }
  // The table with its partitions and children, at every level.
  pg::Result tree = connection.Exec(
      "WITH RECURSIVE tree(oid) AS (SELECT $1::oid UNION ALL "
      " SELECT i.inhrelid FROM pg_inherits i JOIN tree ON i.inhparent = tree.oid) "
      "SELECT count(*) > 1, bool_and(c.relkind = 'p' OR c.relkind = 'r' AND COALESCE(a.amname, 'heap') = 'heap') "
      "FROM tree JOIN pg_class c ON c.oid = tree.oid LEFT JOIN pg_am a ON a.oid = c.relam",
      doing, {table.oid});
  // hasChildren is true when the tree holds more than the table itself. placesUsable is true only
  // when every table in the tree is partitioned, or ordinary and stored with the heap access
  // method; a missing method counts as heap.
  table.hasChildren = PQgetvalue(tree.get(), 0, 0)[0] == 't';
  table.placesUsable = PQgetvalue(tree.get(), 0, 1)[0] == 't';
  return table;
}

void RequireRowIdentity(const Connection& connection, const PgTable& table) {
  const int key = table.primaryKey;
  // A negative position means FindTable recorded no single-column primary key.
  if (key < 0)
    throw Failure(FailureKind::ServerTableWithoutRowIdentity,
                  "The table " + table.name + " in " + connection.Server() +
                      " has no primary key of a single column, by which Twinsweep tells its rows apart.");
  const unsigned type = table.At(key).type;
  // Only smallint, integer and bigint pass, judged by the column's own type oid.
  if (type != kInt2 && type != kInt4 && type != kInt8)
    throw Failure(FailureKind::ServerTableWithoutRowIdentity,
                  "The primary key " + table.At(key).name + " of the table " + table.name + " in " +
                      connection.Server() + " is not an integer, so Twinsweep cannot tell its rows apart by it.");
}

int FindColumn(const PgTable& table, const Text& name) {
  int lower = -1, other = -1, others = 0;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Text& column = table.columns[i].name;
    // An exact match returns at once. Next comes the all-lowercase spelling, the one PostgreSQL
    // gives an unquoted name. A case-insensitive match is taken only when it is the sole one: with
    // columns Name and NAME, asking for name gives -1.
    if (column == name) return static_cast<int>(i);
    if (column == AsciiLower(name)) lower = static_cast<int>(i);
    if (AsciiLower(column) == AsciiLower(name)) {
      other = static_cast<int>(i);
      ++others;
    }
  }
  if (lower >= 0) return lower;
  return others == 1 ? other : -1;
}

int RequireColumn(const Connection& connection, const PgTable& table, const Text& name) {
  const int position = FindColumn(table, name);
  if (position < 0) throw MissingColumn(connection, table, name);
  return position;
}

Failure MissingColumn(const Connection& connection, const PgTable& table, const Text& name) {
  return Failure(FailureKind::ServerTableUnusable, "The table " + table.name + " in " + connection.Server() +
                                                       " has no column " + name +
                                                       ". Ask the administrator to restore that column.");
}

std::vector<Reference> FindReferences(Connection& connection, const PgTable& table) {
  // One row per foreign key that refers to this table, in constraint oid order. Each row holds the
  // referencing table's name and an EXISTS test pairing its columns (alias r) with this table's
  // (alias t), by position in conkey and confkey, quoted by %I. For example, a key from
  // orders(customer_id) to id gives EXISTS (SELECT 1 FROM orders r WHERE r.customer_id = t.id).
  pg::Result keys = connection.Exec(
      "SELECT (SELECT relname FROM pg_class WHERE oid = c.conrelid), "
      "'EXISTS (SELECT 1 FROM ' || c.conrelid::regclass::text || ' r WHERE ' || "
      "(SELECT string_agg(format('r.%I = t.%I', ca.attname, pa.attname), ' AND ') "
      " FROM unnest(c.conkey, c.confkey) AS u(ck, pk) "
      " JOIN pg_attribute ca ON ca.attrelid = c.conrelid AND ca.attnum = u.ck "
      " JOIN pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = u.pk) || ')' "
      "FROM pg_constraint c WHERE c.contype = 'f' AND c.confrelid = $1::oid ORDER BY c.oid",
      "Cannot look up the foreign keys that refer to " + table.name, {table.oid});
  std::vector<Reference> references;
  for (int i = 0; i < PQntuples(keys.get()); ++i)
    references.push_back({PQgetvalue(keys.get(), i, 0), PQgetvalue(keys.get(), i, 1)});
  return references;
}

}  // namespace pg
