/*
 * Compares, describes and converts stored values. Integers and reals are matched exactly as
 * numbers, not through a conversion of the integer to double.
 */
#include "engine/Value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/// Whether integer `i` and real `r` are equal as numbers, exactly: a double
/// that is not integral, or that lies outside the int64 range, equals none.
bool SameNumber(std::int64_t i, double r) {
  // NaN, the infinities and values with a fraction never equal an integer.
  if (!std::isfinite(r) || std::trunc(r) != r) return false;
  // 2^63 is exactly representable; every integral double below it in
  // magnitude converts to int64 without loss.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return false;
  // The comparison is made in int64, not in double. So 9007199254740993 does not equal
  // 9007199254740992.0, although that integer rounds to exactly that double.
  return static_cast<std::int64_t>(r) == i;
}

}  // namespace

bool IsNull(const DbValue& value) { return std::holds_alternative<std::monostate>(value); }

bool SameValue(const DbValue& a, const DbValue& b) {
  if (IsNull(a) || IsNull(b)) return false;
  if (const auto* i = std::get_if<std::int64_t>(&a)) {
    if (const auto* r = std::get_if<double>(&b)) return SameNumber(*i, *r);
  }
  if (const auto* r = std::get_if<double>(&a)) {
    if (const auto* i = std::get_if<std::int64_t>(&b)) return SameNumber(*i, *r);
  }
  // Apart from the integer and real pair, equality needs the same alternative, so a text and a
  // blob with the same bytes differ.
  return a == b;
}

Text DescribeValue(const DbValue& value) {
  struct Describe {
    Text operator()(std::monostate) const { return "NULL"; }
    Text operator()(std::int64_t i) const { return std::to_string(i); }
    Text operator()(double r) const {
      if (std::isnan(r)) return "NULL";
      // 9e999 overflows a double, so SQL reads it back as the infinity of that sign.
      if (std::isinf(r)) return r > 0 ? "9e999" : "-9e999";
      return ShortestReal(r);
    }
    Text operator()(const Text& t) const { return t; }
    Text operator()(const Blob& b) const { return "X'" + HexOf(b.bytes) + "'"; }
  };
  return std::visit(Describe{}, value);
}

Text HexOf(const std::string& bytes, HexCase letters) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  Text hex;
  hex.reserve(2 * bytes.size());
  for (const unsigned char c : bytes) {
    // High nibble first: the byte 0xAF gives "AF".
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

Text ShortestReal(double value) {
  char buffer[40];
  // Tries 1 to 17 significant digits; 17 always reads back exactly, so the buffer ends with an
  // exact form. The bits are compared, which keeps -0.0 apart from 0.0.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    const double read = std::strtod(buffer, nullptr);
    if (std::memcmp(&read, &value, sizeof value) == 0) break;
  }
  Text text = buffer;
  // 3.0 prints as "3" and becomes "3.0"; 1e+20 already has an exponent and stays as it is.
  if (text.find_first_of(".e") == Text::npos) text += ".0";
  return text;
}

NullableText TextOf(const DbValue& value) {
  if (const auto* t = std::get_if<Text>(&value)) return *t;
  return std::nullopt;
}
