#include "engine/postgres/PgTypes.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "shared/Failure.h"

namespace pg {

DbValue ValueOf(const PGresult* result, int row, int column) {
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

}  // namespace pg
