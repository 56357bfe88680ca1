#pragma once
/// A value as a database holds it: null, integer, real, text or blob.
#include <cstdint>
#include <string>
#include <variant>

#include "shared/Text.h"

/// The bytes of a blob, kept apart from text so that the two never compare
/// equal.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

/// One stored value. std::monostate is null.
using DbValue = std::variant<std::monostate, std::int64_t, double, Text, Blob>;

/// True for null.
bool IsNull(const DbValue& value);

/// Whether two values are the same as stored: of the same kind and equal
/// (texts and blobs byte for byte), except that an integer and a real are
/// the same when they are equal as numbers. A null is the same as nothing.
bool SameValue(const DbValue& a, const DbValue& b);

/// The value as text for showing to a person: numbers as SQL writes them
/// (reals with as many digits as they need to read back exactly), texts as
/// they are, blobs as X'hex', null as NULL.
Text DescribeValue(const DbValue& value);

/// The letters of hexadecimal digits.
enum class HexCase { Upper, Lower };

/// `bytes` in hexadecimal, two digits a byte.
Text HexOf(const std::string& bytes, HexCase letters = HexCase::Upper);

/// The shortest digits that read back (strtod) as exactly `value`, a finite
/// real, made to read as a real in SQL ("3.0", not "3").
Text ShortestReal(double value);

/// The text of a text value, or nothing for any other kind.
NullableText TextOf(const DbValue& value);
