#pragma once
/// The oids of the PostgreSQL types that the server engine tells apart, and
/// the program's values of what the server sends.
#include <string_view>
#include <vector>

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

/// The field at the start of `rest`, a line of COPY's text format (up to a
/// tab or the line's end); `rest` goes on after it and its tab.
std::string_view NextCopyField(std::string_view& rest);

/// The field `field` in COPY's text format, backslashes undone, in `out`.
void UnescapeCopyField(std::string_view field, Text& out);

/// Appends `value` (an integer, a text or null) to `out` as COPY's text
/// format writes it.
void AppendCopyField(const DbValue& value, Text& out);

/// The values of `fields`, one field of COPY's text format per type of
/// `types` (as a result of the same select list would give them), in
/// `values`; `scratch` holds a field being unescaped.
void SetCopyValues(std::string_view fields, const std::vector<unsigned>& types, std::vector<DbValue>& values,
                   Text& scratch);

}  // namespace pg
