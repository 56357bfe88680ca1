#include "engine/postgres/PgKeyset.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "engine/StepClock.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

/// Each of the two buffers of the sorter.
constexpr size_t kSorterBufferBytes = size_t{8} << 20;

/// Whether values of `column` order and compare as the sorter orders and
/// compares its own: integers as numbers, text as bytes.
bool OrdersAsBytes(const PgTable::Column& column, bool sameEncoding) {
  switch (column.type) {
    case kInt2:
    case kInt4:
    case kInt8: return true;
    case kText:
    case kVarchar: return column.deterministic && column.byteOrder && sameEncoding;
    default: return false;
  }
}

/// Whether values of `column` that the server holds equal are the same
/// value as the walk compares them (else they are ordered by their text too).
bool EqualAsBytes(const PgTable::Column& column) {
  switch (column.type) {
    case kInt2:
    case kInt4:
    case kInt8: return true;
    case kText:
    case kVarchar: return column.deterministic;
    default: return false;
  }
}

/// The field at the start of `rest` (up to a tab or the line's end); `rest`
/// goes on after it and its tab.
std::string_view NextField(std::string_view& rest) {
  const size_t tab = rest.find('\t');
  const std::string_view field = rest.substr(0, tab);
  rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
  return field;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The field `field` in COPY's text format, backslashes undone, in `out`.
void Unescape(std::string_view field, Text& out) {
  out.clear();
  size_t p = 0;
  const size_t end = field.size();
  while (p < end) {
    const size_t slash = field.find('\\', p);
    if (slash == std::string_view::npos) {
      out.append(field.substr(p));
      return;
    }
    out.append(field.substr(p, slash - p));
    p = slash + 1;
    if (p == end) return;
    const char c = field[p++];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int value = 0, digits = 0;
        for (int d; digits < 2 && p < end && (d = HexDigit(field[p])) >= 0; ++digits, ++p) value = value * 16 + d;
        if (digits == 0)
          out += 'x';
        else
          out += static_cast<char>(value);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int digits = 1; digits < 3 && p < end && field[p] >= '0' && field[p] <= '7'; ++digits, ++p)
            value = value * 8 + (field[p] - '0');
          out += static_cast<char>(value);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

OrderRules ServerOrderRules(const Connection& connection, const PgTable& table) {
  const char* clientEncoding = PQparameterStatus(connection.Handle(), "client_encoding");
  const char* serverEncoding = PQparameterStatus(connection.Handle(), "server_encoding");
  const bool sameEncoding = clientEncoding && serverEncoding && std::strcmp(clientEncoding, serverEncoding) == 0;
  OrderRules rules;
  rules.findColumn = [&table](const Text& name) -> std::optional<TableColumn> {
    const int position = FindColumn(table, name);
    if (position < 0) return std::nullopt;
    return TableColumn{position, table.At(position).name, table.At(position).collation};
  };
  rules.defaultCollation = "default";
  rules.nulls = NullsSortAs::Largest;
  rules.sortsHere = [&table, sameEncoding](const BoundOrderTerm& term) {
    return term.IsColumn() && OrdersAsBytes(table.At(term.column), sameEncoding);
  };
  // On a server the cursor orders by columns alone.
  rules.noColumn = [&connection, &table](const OrderTerm& term) {
    if (!term.column.empty()) return MissingColumn(connection, table, term.column);
    return Failure(FailureKind::ServerTableUnusable, "The query orders by " + term.expression +
                                                         ", which is not a column: on a server Twinsweep orders by "
                                                         "columns only.");
  };
  return rules;
}

PgKeyset::PgKeyset(Connection& connection, const PgTable& table, const SelectQuery& query,
                   const std::vector<BoundOrderTerm>& orderBy, const RecordsetOptions& options)
    : table_(table) {
  const Text doing = "Cannot read the table " + table_.name;
  sortedHere_ = true;
  for (const BoundOrderTerm& term : orderBy) {
    keyColumns_.push_back(term.column);
    sortedHere_ = sortedHere_ && term.sortedHere;
  }
  // The row identity and the values it is ordered by; any other column is
  // read by row identity when asked for.
  std::vector<Text> list{table_.Quoted(table_.primaryKey)};
  for (int column : keyColumns_) list.push_back(table_.Quoted(column));
  // And the version read, by which its deletion finds the row again.
  list.push_back("ctid");
  list.push_back("xmin");
  if (table_.hasChildren) list.push_back("tableoid::int8");
  Text statement = "COPY (SELECT " + Joined(list, ", ") + " FROM " + table_.sqlName +
                   (query.where.empty() ? "" : " WHERE " + query.where);
  std::vector<keysort::SortTerm> terms;
  if (sortedHere_) {
    for (const BoundOrderTerm& term : orderBy)
      terms.push_back({keysort::SortTerm::Collation::Binary, term.descending, term.nullsFirst});
    // Rows with equal keys come by their identity, as the sorter orders them.
    terms.push_back(keysort::SortTerm{});
  } else {
    // In the query's order, then, among rows it holds equal, by the text of
    // values that are equal without being the same, then by row identity.
    std::vector<Text> order;
    for (size_t i = 0; i < keyColumns_.size(); ++i)
      order.push_back(table_.Quoted(keyColumns_[i]) + orderBy[i].OrderWords());
    for (int column : keyColumns_)
      if (!EqualAsBytes(table_.At(column))) order.push_back(table_.ExactText(column));
    order.push_back(table_.Quoted(table_.primaryKey));
    statement += " ORDER BY " + Joined(order, ", ");
    // The sorter keeps the rows in the order they came: by their arrival.
    terms.assign(keyColumns_.size() + 1, keysort::SortTerm{});
  }
  statement += ") TO STDOUT";
  firstKey_ = sortedHere_ ? 0 : 1;
  firstVersion_ = firstKey_ + keyColumns_.size() + (sortedHere_ ? 1 : 0);
  // The version read is carried along: the terms before it tell every two
  // rows apart, so it never decides the order.
  terms.resize(firstVersion_ + 3);
  sorter_ = std::make_unique<keysort::KeySorter>(std::move(terms), keysort::KeySorter::Options{kSorterBufferBytes});
  values_.resize(firstVersion_ + 3);

  if (options.progress) options.progress({CursorProgress::Phase::Reading, -1});
  if (options.checkpoint) options.checkpoint();
  {
    const StepTimer timing("read: COPY, sorted as it comes");
    Transaction reading(connection, doing, Transaction::Kind::ReadOnlySnapshot);
    connection.CopyOut(statement, doing, [&](std::string_view line) { Add(line); });
    reading.Commit();
  }
  {
    const StepTimer timing("read: the sort's last run");
    sorter_->Finish();
  }
  if (options.progress) options.progress({CursorProgress::Phase::Walking, -1});
}

PgKeyset::~PgKeyset() = default;

void PgKeyset::Add(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::string_view id = NextField(line);
  std::int64_t rowId = 0;
  std::from_chars(id.data(), id.data() + id.size(), rowId);
  if (!sortedHere_) values_[0] = ++arrivals_;
  for (size_t i = 0; i < keyColumns_.size(); ++i) {
    const std::string_view field = NextField(line);
    DbValue& value = values_[firstKey_ + i];
    if (field == "\\N") {
      value = std::monostate{};
    } else if (field.find('\\') != std::string_view::npos) {
      Unescape(field, field_);
      SetValue(value, table_.At(keyColumns_[i]).type, field_);
    } else {
      SetValue(value, table_.At(keyColumns_[i]).type, field);
    }
  }
  if (sortedHere_) values_[firstKey_ + keyColumns_.size()] = rowId;
  // The version: ctid as "(block,offset)", xmin, and tableoid where read.
  RowVersion version;
  if (auto place = ParsePlace(NextField(line))) version = *place;
  for (std::uint32_t* number : {&version.xmin, &version.tableoid}) {
    const std::string_view field = NextField(line);
    std::from_chars(field.data(), field.data() + field.size(), *number);
  }
  values_[firstVersion_] = version.PlaceNumber();
  values_[firstVersion_ + 1] = static_cast<std::int64_t>(version.xmin);
  values_[firstVersion_ + 2] = static_cast<std::int64_t>(version.tableoid);
  sorter_->Add(rowId, values_.data());
}

bool PgKeyset::Next(std::int64_t& rowId, std::vector<DbValue>& keys, RowVersion& version) {
  if (!sorter_->Next(rowId, values_)) return false;
  keys.resize(keyColumns_.size());
  for (size_t i = 0; i < keyColumns_.size(); ++i) std::swap(keys[i], values_[firstKey_ + i]);
  auto number = [&](size_t i) {
    const auto* n = std::get_if<std::int64_t>(&values_[firstVersion_ + i]);
    return n ? *n : 0;
  };
  version = VersionFromNumbers(number(0), number(1), number(2));
  return true;
}

}  // namespace pg
