/*
 * Turns a row's place into the server's "(block,offset)" text and back, and unpacks PlaceNumber's
 * single number into block and offset.
 */
#include "engine/postgres/PgRowVersion.h"

#include <charconv>
#include <cstdio>
#include <string>

namespace pg {

Text RowVersion::Place() const {
  // The longest place, "(4294967295,65535)", is 18 characters, well within the buffer.
  char text[32];
  const int length = std::snprintf(text, sizeof text, "(%u,%u)", static_cast<unsigned>(block),
                                   static_cast<unsigned>(offset));
  return Text(text, static_cast<size_t>(length));
}

std::optional<RowVersion> ParsePlace(std::string_view text) {
  // "(0,1)" is the shortest valid form, at five characters.
  if (text.size() < 5 || text.front() != '(' || text.back() != ')') return std::nullopt;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size() - 1;
  RowVersion version;
  auto [afterBlock, blockError] = std::from_chars(p, end, version.block);
  if (blockError != std::errc() || afterBlock == end || *afterBlock != ',') return std::nullopt;
  auto [afterOffset, offsetError] = std::from_chars(afterBlock + 1, end, version.offset);
  // Offset 0 means an unknown place, so it is refused. Only the place is set; xmin and tableoid
  // stay 0.
  if (offsetError != std::errc() || afterOffset != end || version.offset == 0) return std::nullopt;
  return version;
}

RowVersion VersionFromNumbers(std::int64_t place, std::int64_t xmin, std::int64_t tableoid) {
  RowVersion version;
  // This inverts PlaceNumber: the high bits are the block and the low 16 bits the offset. E.g.
  // 65539 gives block 1, offset 3.
  version.block = static_cast<std::uint32_t>(place >> 16);
  version.offset = static_cast<std::uint16_t>(place & 0xffff);
  version.xmin = static_cast<std::uint32_t>(xmin);
  version.tableoid = static_cast<std::uint32_t>(tableoid);
  return version;
}

}  // namespace pg
