/*
 * Converts libpq text-format values to DbValue by the column's type oid. Integers and booleans
 * become int64, reals become double, bytea becomes Blob, and every other type is kept as Text.
 */
#include "engine/postgres/PgTypes.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "shared/Failure.h"

namespace pg {

DbValue ValueOf(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::monostate{};
  DbValue value;
  SetValue(value, PQftype(result, column),
           std::string_view(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column))));
  return value;
}

void SetValue(DbValue& value, unsigned type, std::string_view text) {
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8: {
      std::int64_t number = 0;
      // On a parse failure from_chars leaves number unchanged, so the value is 0.
      std::from_chars(text.data(), text.data() + text.size(), number);
      value = number;
      return;
    }
    case kFloat4:
    case kFloat8:
      // The server writes the shortest digits that read back exactly.
      value = std::strtod(std::string(text).c_str(), nullptr);
      return;
    // The server writes booleans as t or f.
    case kBool: value = static_cast<std::int64_t>(!text.empty() && text[0] == 't' ? 1 : 0); return;
    case kBytea: {
      size_t bytesLength = 0;
      unsigned char* bytes =
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(text).c_str()), &bytesLength);
      if (!bytes) throw Failure(FailureKind::OutOfMemory, "Out of memory while reading a blob.");
      value = Blob{std::string(reinterpret_cast<const char*>(bytes), bytesLength)};
      PQfreemem(bytes);
      return;
    }
    default:
      // Assigning into a Text already held reuses its capacity.
      if (Text* held = std::get_if<Text>(&value))
        held->assign(text);
      else
        value = Text(text);
  }
}

}  // namespace pg
