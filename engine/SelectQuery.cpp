/*
 * Checks that a query is a SELECT over one table named in FROM, and splits it into the parts of a
 * SelectQuery. Tokenize first cuts the text into words, quoted names, strings, numbers and
 * one-character symbols, each tagged with its parenthesis depth, and drops spaces and comments.
 * Parser then walks those tokens once with pos_ in a fixed order: select list, FROM table,
 * optional WHERE, optional ORDER BY, end. Keywords mark a clause boundary only at depth 0, so
 * subqueries and function calls inside parentheses pass through whole. Every refusal raises a
 * Failure that gives the reason and quotes the query.
 */
#include "engine/SelectQuery.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "shared/Failure.h"

namespace {

enum class TokenKind { Word, QuotedName, String, Number, Symbol };

struct Token {
  TokenKind kind;
  size_t begin;
  size_t end;
  int depth;  ///< Parenthesis depth at which the token stands.
};

// Bytes 0x80 and above count as letters, so a UTF-8 name stays one word token.
bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsWordChar(unsigned char c) { return IsWordStart(c) || std::isdigit(c) || c == '$'; }

[[noreturn]] void Refuse(const Text& sql, const Text& reason) {
  throw Failure(FailureKind::QueryNotUpdatable,
                "The query cannot be opened as an updatable cursor: " + reason + ". Query: " + sql);
}

std::vector<Token> Tokenize(const Text& sql) {
  std::vector<Token> tokens;
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  // Returns the index just past the closing quote for the quote opened at `from`. For 'it''s' the
  // doubled quote is skipped and the token ends after the final quote. Reaching the end of the
  // text first refuses the query.
  auto closeQuote = [&](size_t from, char close) {
    size_t j = from + 1;
    for (;;) {
      if (j >= n) Refuse(sql, "a quote is not closed");
      if (sql[j] == close) {
        // A doubled quote stands for itself, except inside [brackets].
        if (close != ']' && j + 1 < n && sql[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      i = close == Text::npos ? n : close + 2;
    } else if (c == '\'') {
      const size_t end = closeQuote(i, '\'');
      tokens.push_back({TokenKind::String, i, end, depth});
      i = end;
    } else if (c == '"' || c == '`' || c == '[') {
      const size_t end = closeQuote(i, c == '[' ? ']' : static_cast<char>(c));
      tokens.push_back({TokenKind::QuotedName, i, end, depth});
      i = end;
    } else if (IsWordStart(c)) {
      size_t j = i + 1;
      while (j < n && IsWordChar(static_cast<unsigned char>(sql[j]))) ++j;
      tokens.push_back({TokenKind::Word, i, j, depth});
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.' ||
                       ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E'))))
        ++j;
      tokens.push_back({TokenKind::Number, i, j, depth});
      i = j;
    } else {
      // Depth drops before a ')' is pushed and rises after a '(' is pushed. Both parentheses
      // therefore carry the outer depth, and only their contents are one deeper.
      if (c == ')') {
        if (depth == 0) Refuse(sql, "a parenthesis is not opened");
        --depth;
      }
      tokens.push_back({TokenKind::Symbol, i, i + 1, depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  if (depth != 0) Refuse(sql, "a parenthesis is not closed");
  return tokens;
}

class Parser {
 public:
  // sql_ keeps a reference to `sql`, so that text must outlive the Parser; ParseSelectQuery uses
  // it within one call.
  explicit Parser(const Text& sql) : sql_(sql), tokens_(Tokenize(sql)) {}

  SelectQuery Parse() {
    SelectQuery q;
    // WITH gets its own message even though the query would be refused anyway as not starting with
    // SELECT.
    if (!IsKeyword(pos_, "SELECT")) {
      if (IsKeyword(pos_, "WITH")) Refuse(sql_, "it starts with a WITH clause");
      Refuse(sql_, "it is not a SELECT");
    }
    ++pos_;
    if (IsKeyword(pos_, "DISTINCT")) Refuse(sql_, "DISTINCT combines rows");
    if (IsKeyword(pos_, "ALL")) ++pos_;

    const size_t listBegin = pos_;
    while (pos_ < tokens_.size() && !IsTopKeyword(pos_, {"FROM"})) ++pos_;
    if (pos_ == tokens_.size()) Refuse(sql_, "it has no FROM clause");
    if (pos_ == listBegin) Refuse(sql_, "it selects no columns");
    q.selectList = Span(listBegin, pos_);
    // Only a list that is exactly one '*' token counts as select-all. t.* is three tokens, so it
    // is split into items instead.
    q.selectAll = pos_ == listBegin + 1 && IsSymbol(listBegin, '*');
    if (!q.selectAll) q.selectItems = SelectItems(listBegin, pos_);
    ++pos_;  // FROM

    ParseTable(q);

    // Anything before WHERE / ORDER BY other than the end means more tables.
    if (pos_ < tokens_.size() && !IsTopKeyword(pos_, {"WHERE", "ORDER"}) && !IsEnd(pos_)) RefuseClause(pos_);

    if (IsTopKeyword(pos_, {"WHERE"})) {
      const size_t begin = ++pos_;
      while (pos_ < tokens_.size() && !IsEnd(pos_) && !IsClauseStart(pos_)) ++pos_;
      if (pos_ == begin) Refuse(sql_, "its WHERE clause is empty");
      q.where = Span(begin, pos_);
    }
    if (IsTopKeyword(pos_, {"ORDER"})) {
      ++pos_;
      if (!IsKeyword(pos_, "BY")) Refuse(sql_, "ORDER is not followed by BY");
      ++pos_;
      ParseOrderBy(q);
    }
    if (pos_ < tokens_.size() && !IsEnd(pos_)) RefuseClause(pos_);
    return q;
  }

 private:
  // Accepts t or main.t; a '(' in place of a name means a subquery and is refused. An alias after
  // AS may be any name. Without AS it may only be a name that IsReserved rejects as a keyword, so
  // in FROM t WHERE the word WHERE is not taken as an alias.
  void ParseTable(SelectQuery& q) {
    if (pos_ >= tokens_.size() || IsSymbol(pos_, '(')) Refuse(sql_, "it does not read from a table by name");
    if (!IsName(pos_)) Refuse(sql_, "it does not read from a table by name");
    size_t nameToken = pos_++;
    if (IsSymbol(pos_, '.')) {
      // The schema is compared in upper case, so main, MAIN and "main" all pass; temp or an
      // attached schema is refused.
      if (AsciiUpper(Unquoted(nameToken)) != "MAIN") Refuse(sql_, "it reads from another database than the main one");
      ++pos_;
      if (!IsName(pos_)) Refuse(sql_, "it does not read from a table by name");
      nameToken = pos_++;
    }
    q.table = Span(nameToken, nameToken + 1);
    q.tableName = Unquoted(nameToken);
    if (IsKeyword(pos_, "AS")) {
      ++pos_;
      if (!IsName(pos_)) Refuse(sql_, "AS is not followed by a name");
      q.alias = Span(pos_, pos_ + 1);
      ++pos_;
    } else if (pos_ < tokens_.size() && IsName(pos_) && !IsReserved(pos_)) {
      q.alias = Span(pos_, pos_ + 1);
      ++pos_;
    }
  }

  // Each term ends at a depth-0 comma, a clause start or the end. Trailing words are peeled off in
  // reverse of their written order: NULLS FIRST/LAST first, then ASC/DESC. For name COLLATE NOCASE
  // DESC NULLS LAST this gives nulls Last, descending, expression "name COLLATE NOCASE" and
  // collation NOCASE. The column stays empty, because three tokens without a dot are not a column.
  void ParseOrderBy(SelectQuery& q) {
    for (;;) {
      const size_t begin = pos_;
      while (pos_ < tokens_.size() && !IsEnd(pos_) && !IsClauseStart(pos_) &&
             !(tokens_[pos_].depth == 0 && IsSymbol(pos_, ','))) {
        ++pos_;
      }
      if (pos_ == begin) Refuse(sql_, "an ORDER BY term is empty");
      OrderTerm term;
      size_t exprEnd = pos_;
      if (exprEnd - begin >= 2 && IsKeyword(exprEnd - 2, "NULLS") &&
          (IsKeyword(exprEnd - 1, "FIRST") || IsKeyword(exprEnd - 1, "LAST"))) {
        term.nulls = IsKeyword(exprEnd - 1, "FIRST") ? NullOrdering::First : NullOrdering::Last;
        exprEnd -= 2;
      }
      if (exprEnd > begin && (IsKeyword(exprEnd - 1, "ASC") || IsKeyword(exprEnd - 1, "DESC"))) {
        term.descending = IsKeyword(exprEnd - 1, "DESC");
        --exprEnd;
      }
      if (exprEnd == begin) Refuse(sql_, "an ORDER BY term has no expression");
      // A lone number such as ORDER BY 2 would mean a position in the select list, which is not
      // resolved here.
      if (exprEnd == begin + 1 && tokens_[begin].kind == TokenKind::Number)
        Refuse(sql_, "it orders by column position; order by column name instead");
      term.expression = Span(begin, exprEnd);
      term.column = ColumnOf(begin, exprEnd);
      if (exprEnd - begin >= 3 && IsKeyword(exprEnd - 2, "COLLATE") && IsName(exprEnd - 1))
        term.collation = Unquoted(exprEnd - 1);
      q.orderBy.push_back(std::move(term));
      if (pos_ < tokens_.size() && tokens_[pos_].depth == 0 && IsSymbol(pos_, ',')) {
        ++pos_;
        continue;
      }
      return;
    }
  }

  /// The items of the select list that stands from token `begin` to `end`.
  std::vector<SelectItem> SelectItems(size_t begin, size_t end) const {
    // Items split at depth-0 commas, so a, f(b, c) yields "a" and "f(b, c)". An empty item between
    // two commas gets empty written text. After each item, `first` steps past the comma.
    std::vector<SelectItem> items;
    for (size_t first = begin;; ++first) {
      size_t last = first;
      while (last < end && !(tokens_[last].depth == 0 && IsSymbol(last, ','))) ++last;
      items.push_back({last > first ? Span(first, last) : Text(), ColumnOf(first, last)});
      if (last == end) return items;
      first = last;
    }
  }

  /// The column that the tokens from `begin` to `end` name, unquoted: a bare
  /// name, or a name after the table's and a dot; otherwise empty.
  Text ColumnOf(size_t begin, size_t end) const {
    // For t.name only the part after the dot is returned; whether t is this table or its alias is
    // not checked.
    if (end == begin + 1 && IsName(begin)) return Unquoted(begin);
    if (end == begin + 3 && IsName(begin) && IsSymbol(begin + 1, '.') && IsName(begin + 2)) return Unquoted(begin + 2);
    return "";
  }

  // The comma is included because the span of a ',' token is ",", so FROM a, b gets the message
  // about more than one table.
  [[noreturn]] void RefuseClause(size_t i) {
    const Text word = AsciiUpper(Span(i, i + 1));
    if (word == "JOIN" || word == "," || word == "NATURAL" || word == "LEFT" || word == "INNER" || word == "CROSS" ||
        word == "RIGHT" || word == "FULL" || word == "OUTER")
      Refuse(sql_, "it reads from more than one table");
    if (word == "GROUP" || word == "HAVING") Refuse(sql_, "GROUP BY combines rows");
    if (word == "LIMIT") Refuse(sql_, "LIMIT is not supported");
    if (word == "UNION" || word == "INTERSECT" || word == "EXCEPT") Refuse(sql_, "it combines several queries");
    if (word == "WINDOW") Refuse(sql_, "WINDOW is not supported");
    Refuse(sql_, "it has \"" + Span(i, i + 1) + "\" where its end or a WHERE or ORDER BY clause should be");
  }

  // Although const, IsEnd raises when tokens follow a semicolon, so any clause scan that reaches
  // one refuses a second statement.
  bool IsEnd(size_t i) const {
    // A final semicolon is allowed; anything after it is not.
    if (i >= tokens_.size()) return true;
    if (IsSymbol(i, ';')) {
      if (i + 1 != tokens_.size()) Refuse(sql_, "it holds more than one statement");
      return true;
    }
    return false;
  }
  bool IsClauseStart(size_t i) const {
    return IsTopKeyword(i, {"ORDER", "GROUP", "HAVING", "LIMIT", "UNION", "INTERSECT", "EXCEPT", "WINDOW"});
  }
  // Used only to decide whether a bare name after the table is an alias.
  bool IsReserved(size_t i) const {
    static const char* const words[] = {"WHERE",  "ORDER",  "GROUP", "HAVING",  "LIMIT", "UNION", "INTERSECT",
                                        "EXCEPT", "WINDOW", "JOIN",  "NATURAL", "LEFT",  "INNER", "CROSS",
                                        "RIGHT",  "FULL",   "OUTER", "INDEXED", "NOT",   "ON",    "USING"};
    return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return IsKeyword(i, w); });
  }
  bool IsName(size_t i) const {
    return i < tokens_.size() && (tokens_[i].kind == TokenKind::Word || tokens_[i].kind == TokenKind::QuotedName);
  }
  bool IsSymbol(size_t i, char c) const {
    return i < tokens_.size() && tokens_[i].kind == TokenKind::Symbol && sql_[tokens_[i].begin] == c;
  }
  bool IsKeyword(size_t i, const char* word) const {
    // Keywords match in any letter case. A quoted name never counts as a keyword, because the
    // token must be a Word.
    return i < tokens_.size() && tokens_[i].kind == TokenKind::Word && AsciiUpper(Span(i, i + 1)) == word;
  }
  bool IsTopKeyword(size_t i, std::initializer_list<const char*> words) const {
    if (i >= tokens_.size() || tokens_[i].depth != 0) return false;
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return IsKeyword(i, w); });
  }
  // The span runs from the first token's start to the last one's end, keeping the spaces and
  // comments between them as written.
  Text Span(size_t first, size_t last) const {
    return sql_.substr(tokens_[first].begin, tokens_[last - 1].end - tokens_[first].begin);
  }
  // Strips the outer quotes. For double quotes and backticks a doubled closer becomes one, so
  // "a""b" gives a"b; text in brackets is taken literally.
  Text Unquoted(size_t i) const {
    Text t = Span(i, i + 1);
    if (tokens_[i].kind != TokenKind::QuotedName) return t;
    const char close = t.front() == '[' ? ']' : t.front();
    Text inner = t.substr(1, t.size() - 2);
    if (close == ']') return inner;
    Text out;
    for (size_t k = 0; k < inner.size(); ++k) {
      out += inner[k];
      if (inner[k] == close && k + 1 < inner.size() && inner[k + 1] == close) ++k;
    }
    return out;
  }

  const Text& sql_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace

// An explicit NULLS clause wins. Otherwise, in an engine whose nulls sort smallest, nulls come
// first only when ascending: for SQLite with DESC, true == false gives false, so nulls come last.
bool OrderTerm::NullsFirst(NullsSortAs engine) const {
  if (nulls != NullOrdering::Unsaid) return nulls == NullOrdering::First;
  return descending == (engine == NullsSortAs::Largest);
}

SelectQuery ParseSelectQuery(const Text& sql) { return Parser(sql).Parse(); }
