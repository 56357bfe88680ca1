#pragma once
/// The parts of a one-table SELECT that an updatable cursor needs.
#include <vector>

#include "shared/Text.h"

/// Where an ORDER BY term puts its nulls, as the query says it.
enum class NullOrdering { Unsaid, First, Last };

/// Where an engine puts nulls in a term that does not say: as its smallest
/// values (SQLite: first ascending, last descending) or as its largest
/// (PostgreSQL: last ascending, first descending).
enum class NullsSortAs { Smallest, Largest };

/// One ORDER BY term as written: what it orders by, its direction and its
/// nulls. BindOrderBy (OrderBinding.h) resolves it against the table.
struct OrderTerm {
  Text expression;  ///< As written, without ASC/DESC and NULLS FIRST/LAST.
  Text column;      ///< The column a bare name (or `t.name`) names, unquoted; otherwise empty.
  Text collation;   ///< The collation's name after a final COLLATE, unquoted; otherwise empty.
  bool descending = false;
  NullOrdering nulls = NullOrdering::Unsaid;

  /// Whether nulls come first, in an engine whose nulls sort as `engine`.
  bool NullsFirst(NullsSortAs engine) const;
};

/// One item of the select list.
struct SelectItem {
  Text written;  ///< As written.
  Text column;   ///< The column a bare name (or `t.name`) names, unquoted; otherwise empty.
};

struct SelectQuery {
  Text selectList;         ///< What stands between SELECT and FROM, as written.
  bool selectAll = false;  ///< The select list is `*`.
  /// The items of the select list, split at its commas.
  std::vector<SelectItem> selectItems;
  Text table;      ///< The table's name as written (quotes kept).
  Text tableName;  ///< The table's name with quotes removed.
  Text alias;      ///< The table's alias as written, or empty.
  Text where;      ///< The WHERE condition as written, or empty.
  /// The ORDER BY terms, in turn, as written.
  std::vector<OrderTerm> orderBy;

  /// The table as a FROM clause names it in the schema `schema`, with its
  /// alias: `main.t AS a`.
  Text FromIn(const Text& schema) const { return schema + "." + table + (alias.empty() ? "" : " AS " + alias); }
  /// The name the query's own terms use for the table: its alias, else its name.
  Text Self() const { return alias.empty() ? table : alias; }
};

/// Splits `sql` into the parts above. Raises Failure, naming the reason,
/// when `sql` is not a SELECT over a single table whose rows can be updated
/// one by one (joins, grouping, DISTINCT, LIMIT, compound queries, ...).
SelectQuery ParseSelectQuery(const Text& sql);
