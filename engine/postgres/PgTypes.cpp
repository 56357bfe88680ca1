#include "engine/postgres/PgTypes.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "shared/Failure.h"

namespace pg {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
      std::from_chars(text.data(), text.data() + text.size(), number);
      value = number;
      return;
    }
    case kFloat4:
    case kFloat8:
      // The server writes the shortest digits that read back exactly.
      value = std::strtod(std::string(text).c_str(), nullptr);
      return;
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
      if (Text* held = std::get_if<Text>(&value))
        held->assign(text);
      else
        value = Text(text);
  }
}

std::string_view NextCopyField(std::string_view& rest) {
  const size_t tab = rest.find('\t');
  const std::string_view field = rest.substr(0, tab);
  rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
  return field;
}

void UnescapeCopyField(std::string_view field, Text& out) {
  out.clear();
  size_t p = 0;
  const size_t end = field.size();
  while (p < end) {
    const size_t slash = field.find('\\', p);
    if (slash == std::string_view::npos) {
      out.append(field.substr(p));
      return;
    }
    out.append(field.substr(p, slash - p));
    p = slash + 1;
    if (p == end) return;
    const char c = field[p++];
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int value = 0, digits = 0;
        for (int d; digits < 2 && p < end && (d = HexDigit(field[p])) >= 0; ++digits, ++p) value = value * 16 + d;
        if (digits == 0)
          out += 'x';
        else
          out += static_cast<char>(value);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int digits = 1; digits < 3 && p < end && field[p] >= '0' && field[p] <= '7'; ++digits, ++p)
            value = value * 8 + (field[p] - '0');
          out += static_cast<char>(value);
        } else {
          out += c;
        }
    }
  }
}

void AppendCopyField(const DbValue& value, Text& out) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*number);
    return;
  }
  const Text* text = std::get_if<Text>(&value);
  if (!text) {
    out += "\\N";
    return;
  }
  for (const char c : *text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
}

void SetCopyValues(std::string_view fields, const std::vector<unsigned>& types, std::vector<DbValue>& values,
                   Text& scratch) {
  values.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string_view field = NextCopyField(fields);
    if (field == "\\N") {
      values[i] = std::monostate{};
    } else if (field.find('\\') != std::string_view::npos) {
      UnescapeCopyField(field, scratch);
      SetValue(values[i], types[i], scratch);
    } else {
      SetValue(values[i], types[i], field);
    }
  }
}

}  // namespace pg
