// Which queries the cursor accepts, and the parts it takes from them.
#include "engine/SelectQuery.h"

#include <gtest/gtest.h>

#include "engine/OrderBinding.h"

#include "tests/support/Expect.h"

namespace {

/// The column of each ORDER BY term, in turn (empty where a term is no bare column).
std::vector<Text> Columns(const SelectQuery& q) {
  std::vector<Text> columns;
  for (const OrderTerm& term : q.orderBy) columns.push_back(term.column);
  return columns;
}

/// An ORDER BY term as parsed, on one line: its expression, the column it
/// names, its collation, direction and nulls as the query said them.
std::string Described(const OrderTerm& term) {
  const char* nulls[] = {"", " nulls first", " nulls last"};
  return term.expression + " | " + (term.column.empty() ? "(no column)" : "column " + term.column) +
         (term.collation.empty() ? "" : " | collate " + term.collation) + (term.descending ? " | desc" : " | asc") +
         nulls[static_cast<int>(term.nulls)];
}

std::vector<std::string> Described(const std::vector<OrderTerm>& terms) {
  std::vector<std::string> described;
  for (const OrderTerm& term : terms) described.push_back(Described(term));
  return described;
}

std::vector<std::string> Described(const std::vector<SelectItem>& items) {
  std::vector<std::string> described;
  for (const SelectItem& item : items)
    described.push_back(item.written + " | " + (item.column.empty() ? "(no column)" : "column " + item.column));
  return described;
}

/// A table's columns as an engine would find them by name: place, name as
/// stored, declared collation (empty: none).
const std::vector<TableColumn> kColumns = {
    {0, "ID", ""}, {1, "PressName", "NOCASE"}, {2, "Paper Name", ""}, {3, "PaperSize", "RTRIM"}};

/// The rules of an engine like SQLite over kColumns: names in any letter
/// case, BINARY by default, nulls the smallest values, and the program's
/// sorter for BINARY, NOCASE and RTRIM whatever the term orders by.
OrderRules FileRules() {
  OrderRules rules;
  rules.findColumn = [](const Text& name) -> std::optional<TableColumn> {
    for (const TableColumn& column : kColumns)
      if (AsciiLower(column.name) == AsciiLower(name)) return column;
    return std::nullopt;
  };
  rules.defaultCollation = "BINARY";
  rules.nulls = NullsSortAs::Smallest;
  rules.sortsHere = [](const BoundOrderTerm& term) {
    const Text collation = AsciiUpper(term.collation);
    return collation == "BINARY" || collation == "NOCASE" || collation == "RTRIM";
  };
  return rules;
}

/// The rules of an engine like the server over kColumns: the same lookup,
/// nulls the largest values, the program's sorter for columns in the
/// default collation alone, and every term required to be a column.
OrderRules ServerRules() {
  OrderRules rules = FileRules();
  rules.defaultCollation = "default";
  rules.nulls = NullsSortAs::Largest;
  rules.sortsHere = [](const BoundOrderTerm& term) { return term.IsColumn() && term.collation == "default"; };
  rules.noColumn = [](const OrderTerm& term) {
    return Failure(FailureKind::ServerTableUnusable,
                   "The query orders by " + term.expression + ", which is not a column of the table.");
  };
  return rules;
}

/// A bound term on one line: its column (place and stored name), the
/// collation it is ordered by, its order words and who sorts it.
std::string Described(const BoundOrderTerm& term) {
  return (term.IsColumn() ? "column " + std::to_string(term.column) + " " + term.columnName : "(no column)") + " | " +
         term.collation + " |" + term.OrderWords() + (term.sortedHere ? " | sorted here" : " | sorted by the engine");
}

/// The query's ORDER BY bound by `rules`, each term described, or the
/// failure's description.
std::vector<std::string> Bound(const char* orderBy, const OrderRules& rules) {
  const SelectQuery q = ParseSelectQuery(std::string("SELECT * FROM t ORDER BY ") + orderBy);
  std::vector<std::string> described;
  try {
    for (const BoundOrderTerm& term : BindOrderBy(q, rules)) described.push_back(Described(term));
  } catch (const Failure& failure) {
    described.push_back("fails: " + failure.Description());
  }
  return described;
}

}  // namespace

TEST(SelectQuery, TakesTheProgramsQueryApart) {
  const SelectQuery q = ParseSelectQuery("Select * From rPaper2Press Order By PressName, PaperName, PaperSize");
  EXPECT_TRUE(q.selectAll);
  EXPECT_EQ(q.table, "rPaper2Press");
  EXPECT_EQ(q.where, "");
  EXPECT_EQ(Described(q.orderBy),
            (std::vector<std::string>{"PressName | column PressName | asc", "PaperName | column PaperName | asc",
                                      "PaperSize | column PaperSize | asc"}));
  EXPECT_EQ(Columns(q), (std::vector<Text>{"PressName", "PaperName", "PaperSize"}));
  EXPECT_TRUE(q.selectItems.empty());
}

TEST(SelectQuery, KeepsWhereAliasDirectionsAndQuotedNames) {
  const SelectQuery q = ParseSelectQuery(
      "select a, \"b c\" from [my table] as t where (x = 'order by y' or x = ')') "
      "order by t.a desc nulls last, lower(\"b c\") collate nocase asc, [d] ;");
  EXPECT_FALSE(q.selectAll);
  EXPECT_EQ(q.selectList, "a, \"b c\"");
  EXPECT_EQ(q.table, "[my table]");
  EXPECT_EQ(q.tableName, "my table");
  EXPECT_EQ(q.alias, "t");
  EXPECT_EQ(q.where, "(x = 'order by y' or x = ')')");
  EXPECT_EQ(Described(q.orderBy), (std::vector<std::string>{"t.a | column a | desc nulls last",
                                                            "lower(\"b c\") collate nocase | (no column) | collate "
                                                            "nocase | asc",
                                                            "[d] | column d | asc"}));
  EXPECT_EQ(Columns(q), (std::vector<Text>{"a", "", "d"}));
  EXPECT_EQ(Described(q.selectItems), (std::vector<std::string>{"a | column a", "\"b c\" | column b c"}));
}

TEST(SelectQuery, ParsesEachOrderByTerm) {
  // What each term orders by, in which direction, and where the query puts
  // its nulls, whatever the letter case, quotes and spacing.
  struct Case {
    const char* orderBy;
    std::vector<std::string> terms;
  } cases[] = {
      {"a DESC, b ASC, c", {"a | column a | desc", "b | column b | asc", "c | column c | asc"}},
      {"a nulls first, b DeSc NuLLs LaSt", {"a | column a | asc nulls first", "b | column b | desc nulls last"}},
      {"a desc\n  nulls\tfirst", {"a | column a | desc nulls first"}},
      {"\"Desc\" DESC, [nulls] nulls last",
       {"\"Desc\" | column Desc | desc", "[nulls] | column nulls | asc nulls last"}},
      {"`x``y`, \"a\"\"b\" desc, [my col]",
       {"`x``y` | column x`y | asc", "\"a\"\"b\" | column a\"b | desc", "[my col] | column my col | asc"}},
      {"t.\"Press Name\" desc, main_t.b", {"t.\"Press Name\" | column Press Name | desc", "main_t.b | column b | asc"}},
      {"a COLLATE \"NoCase\" DESC NULLS FIRST, b collate rtrim",
       {"a COLLATE \"NoCase\" | (no column) | collate NoCase | desc nulls first",
        "b collate rtrim | (no column) | collate rtrim | asc"}},
      {"coalesce(a, 'x, y desc') desc, lower(b) nulls last",
       {"coalesce(a, 'x, y desc') | (no column) | desc", "lower(b) | (no column) | asc nulls last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orderBy);
    const SelectQuery q = ParseSelectQuery(std::string("SELECT * FROM t ORDER BY ") + c.orderBy);
    EXPECT_EQ(Described(q.orderBy), c.terms);
  }
}

TEST(OrderBinding, PlacesNullsByEachEnginesDefaultWhereTheQueryDoesNotSay) {
  // SQLite sorts nulls as its smallest values, PostgreSQL as its largest;
  // a term that says where its nulls go is followed by both.
  struct Case {
    const char* term;
    const char* smallest;  ///< OrderWords where nulls sort as the smallest values.
    const char* largest;   ///< And where they sort as the largest.
  } cases[] = {
      {"a", " ASC NULLS FIRST", " ASC NULLS LAST"},
      {"a DESC", " DESC NULLS LAST", " DESC NULLS FIRST"},
      {"a NULLS FIRST", " ASC NULLS FIRST", " ASC NULLS FIRST"},
      {"a NULLS LAST", " ASC NULLS LAST", " ASC NULLS LAST"},
      {"a DESC NULLS FIRST", " DESC NULLS FIRST", " DESC NULLS FIRST"},
      {"a DESC NULLS LAST", " DESC NULLS LAST", " DESC NULLS LAST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    const SelectQuery q = ParseSelectQuery(std::string("SELECT * FROM t ORDER BY ") + c.term);
    OrderRules nullsLargest = FileRules();
    nullsLargest.nulls = NullsSortAs::Largest;
    const BoundOrderTerm smallest = BindOrderBy(q, FileRules()).at(0);
    const BoundOrderTerm largest = BindOrderBy(q, nullsLargest).at(0);
    EXPECT_EQ(smallest.OrderWords(), c.smallest);
    EXPECT_EQ(largest.OrderWords(), c.largest);
    EXPECT_EQ(smallest.nullsFirst, Contains(c.smallest, "FIRST"));
    EXPECT_EQ(largest.nullsFirst, Contains(c.largest, "FIRST"));
    EXPECT_EQ(q.orderBy.at(0).NullsFirst(NullsSortAs::Smallest), smallest.nullsFirst);
    EXPECT_EQ(q.orderBy.at(0).NullsFirst(NullsSortAs::Largest), largest.nullsFirst);
  }
}

TEST(OrderBinding, BindsEachTermToItsColumnCollationAndNulls) {
  // Each term is resolved once against the table: the column it names (in
  // any letter case, quoted or after the table's name) with its stored
  // name, the collation it is ordered by (its own, else its column's, else
  // the engine's), where its nulls go in that engine, and whether the
  // program can sort it; where a column is required, a term that names
  // none is refused.
  struct Case {
    const char* orderBy;
    bool server;
    std::vector<std::string> terms;
  } cases[] = {
      {"pressname, \"Paper Name\" DESC, t.[PAPERSIZE]",
       false,
       {"column 1 PressName | NOCASE | ASC NULLS FIRST | sorted here",
        "column 2 Paper Name | BINARY | DESC NULLS LAST | sorted here",
        "column 3 PaperSize | RTRIM | ASC NULLS FIRST | sorted here"}},
      {"pressname, \"Paper Name\" DESC, t.[PAPERSIZE]",
       true,
       {"column 1 PressName | NOCASE | ASC NULLS LAST | sorted by the engine",
        "column 2 Paper Name | default | DESC NULLS FIRST | sorted here",
        "column 3 PaperSize | RTRIM | ASC NULLS LAST | sorted by the engine"}},
      {"PaperSize COLLATE binary, ID COLLATE \"NoCase\" DESC NULLS FIRST",
       false,
       {"(no column) | binary | ASC NULLS FIRST | sorted here",
        "(no column) | NoCase | DESC NULLS FIRST | sorted here"}},
      {"PressName COLLATE \"de-x-icu\" NULLS LAST, ID",
       false,
       {"(no column) | de-x-icu | ASC NULLS LAST | sorted by the engine",
        "column 0 ID | BINARY | ASC NULLS FIRST | sorted here"}},
      {"lower(PressName) DESC, Missing",
       false,
       {"(no column) | BINARY | DESC NULLS LAST | sorted here",
        "(no column) | BINARY | ASC NULLS FIRST | sorted here"}},
      {"ID DESC NULLS LAST", true, {"column 0 ID | default | DESC NULLS LAST | sorted here"}},
      {"ID, lower(PressName)",
       true,
       {"fails: The query orders by lower(PressName), which is not a column of the table."}},
      {"ID, Missing DESC", true, {"fails: The query orders by Missing, which is not a column of the table."}},
      {"PressName COLLATE \"C\"",
       true,
       {"fails: The query orders by PressName COLLATE \"C\", which is not a column of the table."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.orderBy) + (c.server ? " (server)" : " (file)"));
    EXPECT_EQ(Bound(c.orderBy, c.server ? ServerRules() : FileRules()), c.terms);
  }
}

TEST(SelectQuery, SplitsTheSelectListIntoItems) {
  struct Case {
    const char* list;
    std::vector<std::string> items;
  } cases[] = {
      {"ID", {"ID | column ID"}},
      {"a, \"b, c\" , t.[d]", {"a | column a", "\"b, c\" | column b, c", "t.[d] | column d"}},
      {"lower(a), coalesce(b, 'x, y'), c AS d",
       {"lower(a) | (no column)", "coalesce(b, 'x, y') | (no column)", "c AS d | (no column)"}},
      {"t.*, *", {"t.* | (no column)", "* | (no column)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const SelectQuery q = ParseSelectQuery(std::string("SELECT ") + c.list + " FROM t");
    EXPECT_FALSE(q.selectAll);
    EXPECT_EQ(Described(q.selectItems), c.items);
  }
}

TEST(SelectQuery, RefusesWhatCannotBeUpdatedRowByRow) {
  struct Case {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"DELETE FROM t", "it is not a SELECT"},           {"SELECT DISTINCT a FROM t", "DISTINCT"},
      {"SELECT * FROM a, b", "more than one table"},     {"SELECT * FROM a JOIN b ON a.x = b.x", "more than one table"},
      {"SELECT * FROM (SELECT * FROM t)", "by name"},    {"SELECT a, count(*) FROM t GROUP BY a", "GROUP BY"},
      {"SELECT * FROM t ORDER BY a LIMIT 5", "LIMIT"},   {"SELECT * FROM t UNION SELECT * FROM u", "several queries"},
      {"SELECT * FROM t ORDER BY 2", "column position"}, {"SELECT * FROM t; DELETE FROM t", "more than one statement"},
      {"SELECT * FROM other.t", "another database"},     {"SELECT * FROM t WHERE (a = 1", "parenthesis"},
      {"SELECT * FROM t WHERE a = 'x", "quote"},         {"WITH c AS (SELECT 1) SELECT * FROM c", "WITH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string description = FailureOf([&] { ParseSelectQuery(c.sql); });
    EXPECT_TRUE(Contains(description, c.reason)) << description;
    EXPECT_TRUE(Contains(description, c.sql)) << "names the query: " << description;
  }
}
