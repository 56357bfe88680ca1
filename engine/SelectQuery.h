#pragma once
/// The parts of a one-table SELECT that an updatable cursor needs.
#include <vector>

#include "shared/Text.h"

struct SelectQuery {
  Text selectList;         ///< What stands between SELECT and FROM, as written.
  bool selectAll = false;  ///< The select list is `*`.
  Text table;              ///< The table's name as written (quotes kept).
  Text tableName;          ///< The table's name with quotes removed.
  Text alias;              ///< The table's alias as written, or empty.
  Text where;              ///< The WHERE condition as written, or empty.
  /// One entry per ORDER BY term: the term as written, and its expression
  /// without ASC/DESC and NULLS FIRST/LAST.
  std::vector<Text> orderTerms;
  std::vector<Text> orderExpressions;
  /// For each ORDER BY term that names a bare column: that name, unquoted;
  /// otherwise empty.
  std::vector<Text> orderColumns;
  /// For each ORDER BY term whose expression ends in COLLATE: the collation's
  /// name, unquoted; otherwise empty.
  std::vector<Text> orderCollations;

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
