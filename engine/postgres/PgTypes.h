#pragma once
/// The oids of the PostgreSQL types that the server engine tells apart.

namespace pg {

inline constexpr unsigned kBool = 16;
inline constexpr unsigned kBytea = 17;
inline constexpr unsigned kInt8 = 20;
inline constexpr unsigned kInt2 = 21;
inline constexpr unsigned kInt4 = 23;
inline constexpr unsigned kFloat4 = 700;
inline constexpr unsigned kFloat8 = 701;

}  // namespace pg
