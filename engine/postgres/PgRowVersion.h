#pragma once
/// Which version of a row the cursor read, and where it lay: its place in
/// the table's storage (ctid), the transaction that wrote that version
/// (xmin) and, where the table has partitions or children, the one of them
/// that holds it (tableoid), for a place is unique only within one table.
///
/// A row found again at its place with the same identity and the same xmin
/// is the very version that was read, with the same values: an update
/// writes a new version elsewhere with a new xmin. A table rewritten
/// (VACUUM FULL, CLUSTER) keeps xmins but moves rows, so a place alone may
/// then hold another row; that is why the identity is checked as well.
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/Text.h"

namespace pg {

struct RowVersion {
  std::uint32_t block = 0;
  std::uint16_t offset = 0;  ///< From 1; 0 when the place is not known.
  std::uint32_t xmin = 0;
  std::uint32_t tableoid = 0;  ///< 0 where the table has no partitions or children.

  bool Known() const { return offset != 0; }
  /// The place as a tid literal, "(block,offset)".
  Text Place() const;
  /// The place as one number that orders as places do.
  std::int64_t PlaceNumber() const { return static_cast<std::int64_t>(block) << 16 | offset; }
  bool SamePlace(const RowVersion& other) const {
    return tableoid == other.tableoid && block == other.block && offset == other.offset;
  }
};

/// The place the server writes as "(block,offset)", or nothing.
std::optional<RowVersion> ParsePlace(std::string_view text);
/// A RowVersion from the numbers PlaceNumber, xmin and tableoid give.
RowVersion VersionFromNumbers(std::int64_t place, std::int64_t xmin, std::int64_t tableoid);

}  // namespace pg

namespace pg {

/// A deletion recorded through the cursor, with the versions read of the
/// row and of the row it repeats (unknown when it repeats none).
struct VersionedDeletion {
  std::int64_t rowId = 0;
  std::int64_t keptRowId = 0;
  RowVersion row;
  RowVersion kept;
};

}  // namespace pg
