#pragma once
/// The oids of the PostgreSQL types that the server engine tells apart, and
/// the program's values of what the server sends.
#include <string_view>

#include "engine/Value.h"

typedef struct pg_result PGresult;

namespace pg {

inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kText = 25;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;
inline constexpr unsigned kBpchar = 1042;
inline constexpr unsigned kVarchar = 1043;

/// The value at `row`, `column` of a result in text format, by the column's type.
DbValue ValueOf(const PGresult* result, int row, int column);

/// Sets `value` to the value that the server writes as `text` for a column
/// of the type `type` (not null), reusing the memory of a text already in
/// `value`.
void SetValue(DbValue& value, unsigned type, std::string_view text);

}  // namespace pg
