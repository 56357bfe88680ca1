/*
 * Binds each ORDER BY term, in query order, using the engine's OrderRules: it looks up the column,
 * picks a collation, and decides where nulls go and whether the program's sorter can order the
 * term.
 */
#include "engine/OrderBinding.h"

Text BoundOrderTerm::OrderWords() const {
  return Text(descending ? " DESC" : " ASC") + (nullsFirst ? " NULLS FIRST" : " NULLS LAST");
}

std::vector<BoundOrderTerm> BindOrderBy(const SelectQuery& query, const OrderRules& rules) {
  std::vector<BoundOrderTerm> bound;
  for (const OrderTerm& term : query.orderBy) {
    BoundOrderTerm b;
    b.expression = term.expression;
    std::optional<TableColumn> column;
    // Without a bare column name or a finder, the term keeps column -1.
    if (!term.column.empty() && rules.findColumn) column = rules.findColumn(term.column);
    if (column) {
      b.column = column->index;
      b.columnName = column->name;
    } else if (rules.noColumn) {
      // The throw happens only when `noColumn` is set; without it, the term stays an expression.
      throw rules.noColumn(term);
    }
    if (!term.collation.empty())
      b.collation = term.collation;
    else if (column && !column->collation.empty())
      b.collation = column->collation;
    else
      b.collation = rules.defaultCollation;
    b.descending = term.descending;
    b.nullsFirst = term.NullsFirst(rules.nulls);
    // This runs last because `sortsHere` judges the bound collation, direction and nulls. An unset
    // `sortsHere` gives false.
    b.sortedHere = rules.sortsHere && rules.sortsHere(b);
    bound.push_back(std::move(b));
  }
  return bound;
}
