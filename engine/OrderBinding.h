#pragma once
/// A query's ORDER BY terms bound once against its table, when the cursor
/// opens: the column each names, and the collation, direction and nulls the
/// engine orders it by. The engine supplies what only it knows (OrderRules);
/// the binding itself depends on no engine.
#include <functional>
#include <optional>
#include <vector>

#include "engine/SelectQuery.h"
#include "shared/Failure.h"

/// A column of the table, as an engine finds it by name.
struct TableColumn {
  int index = -1;  ///< Its position among the table's columns.
  Text name;       ///< Its name as stored.
  Text collation;  ///< Its declared collation; empty where it declares none.
};

/// One ORDER BY term, bound: everything an engine orders and compares it by.
struct BoundOrderTerm {
  Text expression;  ///< As written, without ASC/DESC and NULLS FIRST/LAST.
  int column = -1;  ///< The column a bare name names, as TableColumn::index; -1 otherwise.
  Text columnName;  ///< That column's name as stored; otherwise empty.
  Text collation;   ///< As the engine orders the term: its own, else the column's, else the engine's default.
  bool descending = false;
  bool nullsFirst = false;  ///< Where its nulls go in this engine.
  bool sortedHere = false;  ///< The program's own sorter orders it exactly as the engine would.

  bool IsColumn() const { return column >= 0; }
  /// The term's order spelled out: " ASC" or " DESC", then " NULLS FIRST" or " NULLS LAST".
  Text OrderWords() const;
};

/// What only the engine knows, for binding terms against one of its tables.
struct OrderRules {
  /// The column that `name` names, matched as the engine matches names; nothing when none does.
  std::function<std::optional<TableColumn>(const Text& name)> findColumn;
  Text defaultCollation;                      ///< What a term orders by without a collation of its own or its column's.
  NullsSortAs nulls = NullsSortAs::Smallest;  ///< Where the engine puts nulls in a term that does not say.
  /// Whether the program's sorter orders `term` (collation and direction already bound) as the engine would.
  std::function<bool(const BoundOrderTerm& term)> sortsHere;
  /// Set where every term must be a column: the failure for `term`, which names none of the table's.
  std::function<Failure(const OrderTerm& term)> noColumn;
};

/// The query's ORDER BY terms, in turn, bound by `rules`. Raises what
/// `rules.noColumn` gives for a term that names no column where one is required.
std::vector<BoundOrderTerm> BindOrderBy(const SelectQuery& query, const OrderRules& rules);
