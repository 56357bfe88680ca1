#pragma once
/// The tables of a database on a PostgreSQL server as its catalog describes
/// them: their columns, row identity and the foreign keys that refer to them.
#include <vector>

#include "engine/postgres/PgConnection.h"
#include "shared/Text.h"

namespace pg {

/// A table on the server, as its catalog describes it.
struct PgTable {
  struct Column {
    Text name;          ///< As stored (an unquoted name was folded to lower case).
    unsigned type = 0;  ///< The type's oid.
    /// The type that the server sends its values as: its own, or a domain's
    /// base type (through domains over domains).
    unsigned baseType = 0;
    bool isText = false;  ///< Of a string type, which has a collation.
    /// Its collation holds equal only values that are the same byte for byte.
    bool deterministic = true;
    /// Its collation orders values as the "C" collation does, byte for byte
    /// (C, POSIX, and C.UTF-8 in a UTF8 database), so that a sort may compare
    /// the bytes alone.
    bool byteOrder = false;
    /// Computed by the server from other columns (GENERATED ALWAYS AS ...):
    /// never written by an INSERT.
    bool generated = false;
    Text collation;  ///< Its collation's name ("default": the database's); empty for a type without one.
  };
  Text oid;
  Text name;     ///< As stored.
  Text sqlName;  ///< Schema-qualified and quoted, for statements.
  std::vector<Column> columns;
  int primaryKey = -1;  ///< The single-column primary key's position in columns, or -1.
  /// It has partitions or children, so that a row's place (ctid) is unique
  /// only together with the table that holds it (tableoid).
  bool hasChildren = false;
  /// Its rows, and those of its partitions and children, lie in the server's
  /// own heap storage, where a row can be found again by its place.
  bool placesUsable = false;
  /// An identity column of it is GENERATED ALWAYS, so that an INSERT that
  /// gives its value must say OVERRIDING SYSTEM VALUE.
  bool identityAlways = false;

  const Column& At(int position) const { return columns[static_cast<size_t>(position)]; }
  /// The name of the column at `position`, quoted for statements.
  Text Quoted(int position) const;
  /// An expression for the exact text of `value`, a value of the column at
  /// `position` (the column itself when empty), in the "C" collation: two
  /// values of one type that differ at all give different texts, whatever
  /// the type's own equality holds (citext, a nondeterministic collation,
  /// char's trailing spaces, numeric's scale).
  Text ExactText(int position, const Text& value = "") const;
};

/// A foreign key of another table that refers to a table.
struct Reference {
  Text childTable;  ///< As stored, for the counts.
  Text condition;   ///< Whether a row of it refers to the row `t`.
};

/// The table that `name` names as the program writes it (unquoted, any
/// letter case): the table of exactly that name, else of its lower-case
/// form, else the one table whose name differs only in letter case.
PgTable FindTable(Connection& connection, const Text& name);

/// A table FindTable found, and the name it was asked by.
struct FoundTable {
  Text asked;
  PgTable table;
};

/// Raises Failure unless `table` has a single-column integer primary key.
void RequireRowIdentity(const Connection& connection, const PgTable& table);

/// The position of the column `name` (as FindTable matches names), or -1.
int FindColumn(const PgTable& table, const Text& name);

/// FindColumn, raising Failure when `table` has no such column.
int RequireColumn(const Connection& connection, const PgTable& table, const Text& name);

/// The failure that says `table` has no column `name`, with what to do.
Failure MissingColumn(const Connection& connection, const PgTable& table, const Text& name);

/// The foreign keys of other tables (or of `table` itself) that refer to `table`.
std::vector<Reference> FindReferences(Connection& connection, const PgTable& table);

}  // namespace pg
