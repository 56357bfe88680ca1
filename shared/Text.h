#pragma once
/// Text as the engine and the settings store deliver it: UTF-8 bytes, compared
/// exactly (letter case counts, nothing is trimmed or folded).
#include <optional>
#include <string>

using Text = std::string;

/// A value that may be null, as a database field can be.
using NullableText = std::optional<Text>;

/// The application's title: the caption of every message box.
inline constexpr const char* AppTitle = "Twinsweep";

/// `path` as a message shows it: whole when it is of a readable length, else
/// its start and its end around "...", cut between UTF-8 characters.
Text ShownPath(const Text& path);
