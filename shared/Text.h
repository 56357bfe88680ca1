#pragma once
/// Text as the engine and the settings store deliver it: UTF-8 bytes, compared
/// exactly (letter case counts, nothing is trimmed or folded).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

using Text = std::string;

/// A value that may be null, as a database field can be.
using NullableText = std::optional<Text>;

/// The application's title: the caption of every message box.
inline constexpr const char* AppTitle = "Twinsweep";

/// `text` with the ASCII letters a-z made capitals, other bytes as they are.
Text AsciiUpper(Text text);
/// `text` with the ASCII letters A-Z made small, other bytes as they are.
Text AsciiLower(Text text);

/// `text` without the ASCII white space (space, tab, line breaks, vertical
/// tab, form feed) at its start and end.
Text Trim(const Text& text);

/// Whether `text` starts with `start`.
bool StartsWith(const Text& text, const Text& start);

/// `parts` one after the other with `separator` between each two.
Text Joined(const std::vector<Text>& parts, const Text& separator);

/// A span of time for a message: "1 second", "3 seconds", "2.5 seconds".
Text SecondsText(std::chrono::milliseconds span);

/// `path` as a message shows it: whole when it is of a readable length, else
/// its start and its end around "...", cut between UTF-8 characters.
Text ShownPath(const Text& path);
