// Which queries the cursor accepts, and the parts it takes from them.
#include "engine/SelectQuery.h"

#include <gtest/gtest.h>

#include "tests/support/Expect.h"

TEST(SelectQuery, TakesTheProgramsQueryApart) {
  const SelectQuery q = ParseSelectQuery("Select * From rPaper2Press Order By PressName, PaperName, PaperSize");
  EXPECT_TRUE(q.selectAll);
  EXPECT_EQ(q.table, "rPaper2Press");
  EXPECT_EQ(q.where, "");
  EXPECT_EQ(q.orderTerms, (std::vector<Text>{"PressName", "PaperName", "PaperSize"}));
  EXPECT_EQ(q.orderColumns, (std::vector<Text>{"PressName", "PaperName", "PaperSize"}));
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
  EXPECT_EQ(q.orderTerms, (std::vector<Text>{"t.a desc nulls last", "lower(\"b c\") collate nocase asc", "[d]"}));
  EXPECT_EQ(q.orderExpressions, (std::vector<Text>{"t.a", "lower(\"b c\") collate nocase", "[d]"}));
  EXPECT_EQ(q.orderColumns, (std::vector<Text>{"a", "", "d"}));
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
