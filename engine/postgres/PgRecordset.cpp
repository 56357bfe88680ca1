#include "engine/postgres/PgRecordset.h"

#include <algorithm>
#include <thread>

#include "engine/SqlNames.h"
#include "engine/postgres/PgTypes.h"

namespace pg {

namespace {

Text Trim(const Text& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == Text::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

/// The row identities (`rowId`) or the identities of the rows they repeat
/// of `count` deletions, as a PostgreSQL array literal.
template <typename Deletion>
Text ArrayOf(const Deletion* first, size_t count, bool kept) {
  Text array = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) array += ',';
    array += std::to_string(kept ? first[i].keptRowId : first[i].rowId);
  }
  array += '}';
  return array;
}

int cursorsOpened = 0;

}  // namespace

PgRecordset::PgRecordset(std::shared_ptr<pg::Connection> connection, const Text& sql, const RecordsetOptions& options)
    : connection_(std::move(connection)), options_(options), query_(ParseSelectQuery(sql)), walk_(query_.tableName) {
  table_ = FindTable(*connection_, query_.tableName);
  RequireRowIdentity(*connection_, table_);
  const Text doing = "Cannot read the table " + table_.name;
  auto column = [&](const Text& name) {
    const int place = FindColumn(table_, name);
    if (place < 0)
      throw Failure(FailureNumber::ServerTableUnusable, "The table " + table_.name + " in " + connection_->Server() +
                                                            " has no column " + name +
                                                            ". Ask the administrator to restore the suite's columns.");
    return place;
  };
  if (query_.selectAll) {
    for (size_t i = 0; i < table_.columns.size(); ++i) selected_.push_back(static_cast<int>(i));
  } else {
    Text rest = query_.selectList;
    for (size_t comma; !rest.empty(); rest = comma == Text::npos ? "" : rest.substr(comma + 1)) {
      comma = rest.find(',');
      selected_.push_back(column(Trim(rest.substr(0, comma))));
    }
  }
  auto quoted = [&](int place) { return QuotedName(table_.columns[static_cast<size_t>(place)].name); };
  const Text key = quoted(table_.primaryKey);
  std::vector<Text> order;
  for (size_t i = 0; i < query_.orderColumns.size(); ++i) {
    if (query_.orderColumns[i].empty())
      throw Failure(FailureNumber::ServerTableUnusable,
                    "The query orders by " + query_.orderExpressions[i] +
                        ", which is not a column: on a server Twinsweep orders by columns only.");
    keyColumns_.push_back(column(query_.orderColumns[i]));
  }
  // A column whose collation orders as the bytes do is sorted in the "C"
  // collation, the same order, which the server sorts by comparing bytes
  // (and their first few at once) rather than through the C library; unless
  // an index of the table holds the rows in that order already, which the
  // server reads in its own collation only.
  bool byBytes = false;
  for (int place : keyColumns_) {
    const PgTable::Column& c = table_.columns[static_cast<size_t>(place)];
    byBytes = byBytes || (c.isText && c.deterministic && c.byteOrder);
  }
  if (byBytes) {
    Text names = "{";
    for (size_t i = 0; i < keyColumns_.size(); ++i) {
      if (i > 0) names += ',';
      names += '"';
      for (char ch : table_.columns[static_cast<size_t>(keyColumns_[i])].name) {
        if (ch == '"' || ch == '\\') names += '\\';
        names += ch;
      }
      names += '"';
    }
    names += '}';
    pg::Result indexed = connection_->Exec(
        "SELECT EXISTS (SELECT 1 FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
        "JOIN pg_am m ON m.oid = x.relam WHERE i.indrelid = $1::oid AND i.indisvalid AND m.amname = 'btree' "
        "AND (SELECT array_agg(a.attname::text ORDER BY k.n) FROM unnest(i.indkey::int2[]) WITH ORDINALITY "
        "AS k(attnum, n) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
        "WHERE k.n <= cardinality($2::text[])) = $2::text[])",
        doing, {table_.oid, names});
    byBytes = PQgetvalue(indexed.get(), 0, 0)[0] != 't';
  }
  auto sorted = [&](int place) {
    const PgTable::Column& c = table_.columns[static_cast<size_t>(place)];
    return quoted(place) + (byBytes && c.isText && c.deterministic && c.byteOrder ? " COLLATE \"C\"" : "");
  };
  // In the database's collation, then, among rows it holds equal, exactly
  // equal values together, then by row identity.
  for (int place : keyColumns_) order.push_back(sorted(place));
  // (A deterministic collation holds equal only values that are exactly
  // equal: nothing to add there.)
  for (int place : keyColumns_) {
    const PgTable::Column& c = table_.columns[static_cast<size_t>(place)];
    if (c.isText && !c.deterministic) order.push_back(quoted(place) + " COLLATE \"C\"");
  }
  order.push_back(key);

  // The cursor carries the row identity and the values it is ordered by;
  // any other column is read by row identity when asked for. (The ORDER BY
  // expressions are the list's own, which the server then sorts without
  // carrying them twice.)
  std::vector<Text> list{key};
  for (int place : keyColumns_) list.push_back(sorted(place));
  for (int place : selected_) rowList_ += (rowList_.empty() ? "" : ", ") + quoted(place);
  const Text select = "SELECT " + Joined(list, ", ") + " FROM " + table_.sqlName +
                      (query_.where.empty() ? "" : " WHERE " + query_.where) + " ORDER BY " + Joined(order, ", ");

  // The foreign keys that refer to the table: a row they refer to is kept.
  pg::Result keys = connection_->Exec(
      "SELECT (SELECT relname FROM pg_class WHERE oid = c.conrelid), "
      "'EXISTS (SELECT 1 FROM ' || c.conrelid::regclass::text || ' r WHERE ' || "
      "(SELECT string_agg(format('r.%I = t.%I', ca.attname, pa.attname), ' AND ') "
      " FROM unnest(c.conkey, c.confkey) AS u(ck, pk) "
      " JOIN pg_attribute ca ON ca.attrelid = c.conrelid AND ca.attnum = u.ck "
      " JOIN pg_attribute pa ON pa.attrelid = c.confrelid AND pa.attnum = u.pk) || ')' "
      "FROM pg_constraint c WHERE c.contype = 'f' AND c.confrelid = $1::oid ORDER BY c.oid",
      "Cannot look up the foreign keys that refer to " + table_.name, {table_.oid});
  for (int i = 0; i < PQntuples(keys.get()); ++i)
    references_.push_back({PQgetvalue(keys.get(), i, 0), PQgetvalue(keys.get(), i, 1)});
  // Locking a row against change (FOR SHARE) takes the UPDATE privilege.
  pg::Result update = connection_->Exec("SELECT has_table_privilege($1::oid, 'UPDATE')",
                                        "Cannot look up the privileges on " + table_.name, {table_.oid});
  lockKept_ = PQgetvalue(update.get(), 0, 0)[0] == 't';

  if (options_.progress) options_.progress({CursorProgress::Phase::Reading, -1});
  if (options_.checkpoint) options_.checkpoint();
  cursorName_ = "twinsweep_cursor_" + std::to_string(++cursorsOpened);
  {
    Transaction reading(*connection_, doing, Transaction::Kind::ReadOnlySnapshot);
    connection_->Exec("DECLARE " + cursorName_ + " NO SCROLL CURSOR WITH HOLD FOR " + select, doing);
    // The commit runs the query whole and keeps its result for the cursor.
    reading.Commit(Wait::WholeTable);
  }
  cursorOpen_ = true;
  if (options_.progress) options_.progress({CursorProgress::Phase::Walking, -1});
  Fetch();
}

PgRecordset::~PgRecordset() {
  CloseCursor();
  try {
    ApplyAll();
  } catch (...) {
    // A cursor going away raises nothing; what was committed stays.
  }
}

void PgRecordset::CloseCursor() noexcept {
  if (!cursorOpen_) return;
  connection_->ExecQuietly("CLOSE " + cursorName_);
  cursorOpen_ = false;
}

void PgRecordset::Fetch() {
  if (options_.checkpoint) options_.checkpoint();
  batch_ = connection_->Exec("FETCH FORWARD " + std::to_string(limits_.fetchRows) + " FROM " + cursorName_,
                             "Cannot read the table " + table_.name);
  rows_ = PQntuples(batch_.get());
  index_ = 0;
  counts_.rowsRead += rows_;
  if (rows_ == 0) {
    eof_ = true;
    batch_.reset();
    CloseCursor();
  }
}

bool PgRecordset::Eof() const { return eof_; }

Field PgRecordset::Fields(const Text& name) {
  walk_.RequireUndeletedRow(eof_);
  return Fields(FieldPlace(name));
}

int PgRecordset::FieldPlace(const Text& name) {
  auto found = fieldPlaces_.find(name);
  if (found == fieldPlaces_.end()) {
    // A place in the cursor's rows, or, for a column read when asked for,
    // -1 less its place in the whole row.
    const int column = FindColumn(table_, name);
    int place = 0;
    for (size_t i = 0; column >= 0 && i < selected_.size(); ++i)
      if (selected_[i] == column) place = -1 - static_cast<int>(i);
    if (place == 0)
      throw Failure(FailureNumber::NoSuchField, "The cursor over " + table_.name + " has no field " + name + ".");
    if (column == table_.primaryKey) place = 0;
    for (size_t i = 0; i < keyColumns_.size(); ++i)
      if (keyColumns_[i] == column) place = static_cast<int>(i) + 1;
    found = fieldPlaces_.emplace(name, place).first;
  }
  return found->second;
}

Field PgRecordset::Fields(int place) {
  walk_.RequireUndeletedRow(eof_);
  if (place > static_cast<int>(keyColumns_.size()) || -1 - place >= static_cast<int>(selected_.size()))
    throw Failure(FailureNumber::NoSuchField,
                  "The cursor over " + table_.name + " has no field at place " + std::to_string(place) + ".");
  if (place >= 0) return Field{Convert(batch_.get(), index_, place)};
  const std::int64_t id = std::get<std::int64_t>(RowIdentity());
  if (!row_ || rowId_ != id) {
    row_ = connection_->Exec("SELECT " + rowList_ + " FROM " + table_.sqlName + " WHERE " +
                                 QuotedName(table_.columns[static_cast<size_t>(table_.primaryKey)].name) + " = $1",
                             "Cannot read the table " + table_.name, {std::to_string(id)});
    rowId_ = id;
  }
  if (PQntuples(row_.get()) == 0) walk_.DeletedElsewhere();
  return Field{Convert(row_.get(), 0, -1 - place)};
}

DbValue PgRecordset::RowIdentity() const {
  walk_.RequireRow(eof_);
  return Convert(batch_.get(), index_, 0);
}

void PgRecordset::MoveNext() {
  walk_.Leave(std::get<std::int64_t>(RowIdentity()));
  if (++index_ >= rows_) Fetch();
  if (eof_) ApplyAll();
}

void PgRecordset::Delete() {
  pending_.push_back(walk_.Delete(eof_, eof_ ? 0 : std::get<std::int64_t>(RowIdentity())));
  ++counts_.deletesMade;
  if (pending_.size() >= limits_.maxPending) {
    // Applied while the walk goes on; the row kept stays the one before.
    ApplyAll();
  }
}

CursorCounts PgRecordset::Counts() const { return counts_; }

DbValue PgRecordset::Convert(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::monostate{};
  const char* value = PQgetvalue(result, row, column);
  switch (PQftype(result, column)) {
    case kInt2:
    case kInt4:
    case kInt8: return static_cast<std::int64_t>(std::stoll(value));
    case kFloat4:
    case kFloat8:
      // The server writes the shortest digits that read back exactly.
      return std::strtod(value, nullptr);
    case kBool: return static_cast<std::int64_t>(value[0] == 't' ? 1 : 0);
    case kBytea: {
      size_t length = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
      if (!bytes) throw Failure(FailureNumber::OutOfMemory, "Out of memory while reading a blob.");
      Blob blob{std::string(reinterpret_cast<const char*>(bytes), length)};
      PQfreemem(bytes);
      return blob;
    }
    default: return Text(value, static_cast<size_t>(PQgetlength(result, row, column)));
  }
}

void PgRecordset::ApplyAll() {
  std::vector<Deletion> deletions;
  deletions.swap(pending_);
  if (deletions.empty()) return;
  std::sort(deletions.begin(), deletions.end(), [](const Deletion& a, const Deletion& b) { return a.rowId < b.rowId; });
  for (size_t next = 0; next < deletions.size();) {
    if (options_.checkpoint) options_.checkpoint();
    if (options_.progress)
      options_.progress(
          {CursorProgress::Phase::Deleting, static_cast<double>(next) / static_cast<double>(deletions.size())});
    const size_t count = std::min(batchSize_, deletions.size() - next);
    const auto start = Clock::now();
    Outcome outcome = ApplyBatch(&deletions[next], count, false);
    for (int tries = 1; outcome == Outcome::Locked && tries < limits_.retries; ++tries) {
      // A colleague holds one of the rows: let them finish first.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * std::min(tries, 10)));
      if (options_.checkpoint) options_.checkpoint();
      outcome = ApplyBatch(&deletions[next], count, false);
    }
    if (outcome != Outcome::Applied) {
      // One at a time, in order: a row still locked is left, a refused one
      // ends the pass with those before it committed.
      for (size_t i = 0; i < count; ++i) {
        if (options_.checkpoint) options_.checkpoint();
        ApplyBatch(&deletions[next + i], 1, true);
      }
      batchSize_ = std::max<size_t>(1, batchSize_ / 2);
    } else {
      // The next transaction takes as many rows as fit in three quarters of
      // the longest hold at the pace just seen (the rest is room for a
      // slower moment of the server's), growing at most fourfold at a time.
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      const double hold = 0.75 * std::chrono::duration<double>(limits_.maxHold).count();
      const double fit = took > 0 ? static_cast<double>(count) * hold / took : 4.0 * static_cast<double>(count);
      batchSize_ = static_cast<size_t>(std::clamp(fit, 1.0, 4.0 * static_cast<double>(count)));
      batchSize_ = std::clamp<size_t>(batchSize_, 1, limits_.maxBatchRows);
    }
    next += count;
  }
  if (options_.progress) options_.progress({CursorProgress::Phase::Deleting, 1});
}

PgRecordset::Outcome PgRecordset::ApplyBatch(const Deletion* first, size_t count, bool alone) {
  const Text doing = "Cannot delete repeated rows of " + table_.name;
  auto quoted = [&](int place) { return QuotedName(table_.columns[static_cast<size_t>(place)].name); };
  const Text key = quoted(table_.primaryKey);
  // One statement deletes the rows whose checks hold, and the server checks
  // them again on the row as it is if a colleague changed it meanwhile: the
  // row it repeats still exists and holds the same values as the row,
  // compared exactly (as text in the "C" collation, which tells apart every
  // two values of one type that differ; reals are written in as many digits
  // as read back to the same bits; a null matches nothing), and no row of
  // another table refers to it. Where the role may lock rows (it has the
  // UPDATE privilege), the rows repeated are locked against change until
  // the commit; otherwise a colleague's change of one of them in the moment
  // between the check and the commit goes unseen.
  Text kColumns, same;
  for (size_t i = 0; i < keyColumns_.size(); ++i) {
    const Text column = quoted(keyColumns_[i]);
    Text alias = "k";
    alias += std::to_string(i);
    kColumns += ", k." + column + " AS " + alias;
    same += " AND t." + column + "::text COLLATE \"C\" = k." + alias + "::text COLLATE \"C\"";
  }
  Text unreferenced;
  for (const Reference& r : references_) unreferenced += " AND NOT " + r.condition;
  Text returned = "t." + key;
  for (size_t c = 0; c < table_.columns.size(); ++c) returned += ", t." + quoted(static_cast<int>(c));
  // The rows repeated ($3, each once) are found through the primary key's
  // index in one scan, in row order; a deletion with no row before it in the
  // cursor (kept = id) repeats nothing and is left.
  const Text remove = "WITH k AS (SELECT k." + key + " AS id" + kColumns + " FROM " + table_.sqlName + " k WHERE k." +
                      key + " = ANY($3::int8[])" + (lockKept_ ? " FOR SHARE" : "") +
                      ") "
                      "DELETE FROM " +
                      table_.sqlName +
                      " t USING unnest($1::int8[], $2::int8[]) AS d(id, kept) "
                      "JOIN k ON k.id = d.kept WHERE t." +
                      key + " = d.id AND d.kept <> d.id" + same + unreferenced + " RETURNING " + returned;
  const Text ids = ArrayOf(first, count, false);
  const Text kept = ArrayOf(first, count, true);
  std::vector<std::int64_t> repeated;
  for (size_t i = 0; i < count; ++i)
    if (first[i].keptRowId != first[i].rowId) repeated.push_back(first[i].keptRowId);
  std::sort(repeated.begin(), repeated.end());
  repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
  Text repeatedArray = "{";
  for (size_t i = 0; i < repeated.size(); ++i) {
    if (i > 0) repeatedArray += ',';
    repeatedArray += std::to_string(repeated[i]);
  }
  repeatedArray += '}';

  CursorCounts counts;
  bool committing = false;
  try {
    // Rolled back, and its row locks released, as the scope ends (before
    // the handlers below run) unless committed.
    Transaction deleting(*connection_, doing);
    connection_->Exec("SELECT set_config('lock_timeout', $1, true)", doing, {std::to_string(limits_.lockTimeoutMs)});
    pg::Result gone = connection_->Exec(remove, doing, {ids, kept, repeatedArray});
    counts.deleted = PQntuples(gone.get());
    if (counts.deleted < static_cast<std::int64_t>(count)) {
      // Which of the rows left are kept for a reference, and which were
      // changed or deleted first.
      counts.leftChanged = static_cast<std::int64_t>(count) - counts.deleted;
      if (!references_.empty()) {
        Text refers;
        for (const Reference& r : references_) refers += ", " + r.condition;
        pg::Result left = connection_->Exec(
            "SELECT t." + key + refers + " FROM " + table_.sqlName + " t WHERE t." + key + " = ANY($1::int8[])", doing,
            {ids});
        for (int row = 0; row < PQntuples(left.get()); ++row) {
          bool referenced = false;
          for (size_t r = 0; r < references_.size(); ++r) {
            if (PQgetvalue(left.get(), row, 1 + static_cast<int>(r))[0] != 't') continue;
            ++counts.keptReferencedBy[references_[r].childTable];
            referenced = true;
          }
          if (referenced) {
            ++counts.keptReferenced;
            --counts.leftChanged;
          }
        }
      }
    }
    if (options_.journal && counts.deleted > 0) {
      if (!journalStarted_) {
        std::vector<Text> names{table_.columns[static_cast<size_t>(table_.primaryKey)].name};
        for (const auto& column : table_.columns) names.push_back(column.name);
        options_.journal->Start(table_.name, names);
        journalStarted_ = true;
      }
      for (int row = 0; row < counts.deleted; ++row) {
        std::vector<DbValue> values;
        for (int c = 0; c < PQnfields(gone.get()); ++c) values.push_back(Convert(gone.get(), row, c));
        options_.journal->Add(values);
      }
      options_.journal->Sync();
    }
    committing = true;
    deleting.Commit();
  } catch (const pg::NoAnswer& failure) {
    // The connection is closed: the server undoes the transaction unless
    // it made the commit before it stopped answering.
    throw failure.Adding(committing ? "Whether the server made this transaction's commit cannot be told until it "
                                      "answers again; its rows are in the restore file either way."
                                    : "This transaction's deletions were not committed.");
  } catch (const pg::Error& error) {
    const Text& state = error.SqlState();
    const bool locked = state == pg::kLockNotAvailable || state == pg::kDeadlock || state == pg::kSerializationFailure;
    if (!alone) return locked ? Outcome::Locked : Outcome::Refused;
    if (locked) {
      // A colleague holds the row: it is left for the next run.
      ++counts_.leftChanged;
      return Outcome::Locked;
    }
    if (PQstatus(connection_->Handle()) == CONNECTION_BAD) throw;
    throw Failure(error.Number(), "The database refused to delete row " + std::to_string(first->rowId) + " of " +
                                      table_.name + " (" + error.Description() +
                                      ") The repeats deleted before it stay deleted; none after it was deleted. "
                                      "Ask the administrator about the rule that refused it, then run Twinsweep "
                                      "again.");
  }
  counts_ += counts;
  return Outcome::Applied;
}

}  // namespace pg
