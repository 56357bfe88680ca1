#pragma once
/// Names in SQL: how SQLite matches them and how to quote them.
#include "shared/Text.h"

/// Whether two names are the same as SQLite matches them (letter case folded
/// in ASCII only).
bool SameName(const Text& a, const Text& b);

/// `name` as an SQL identifier in double quotes, inner quotes doubled.
Text QuotedName(const Text& name);

/// `text` for an SQL comment line: control characters become '?'.
Text CommentText(Text text);
