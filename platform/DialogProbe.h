#pragma once
/// Whether Qt can start on the desktop display, asked before the program
/// starts Qt itself: Qt ends any process whose display it cannot reach, so the
/// question is tried in a short-lived child process.
#include <chrono>
#include <optional>

#include "shared/Text.h"

/// Nothing when Qt's platform starts in this environment; otherwise why not,
/// in Qt's own words where it gave any. A child still starting after `bound`
/// is killed and counts as a failure.
std::optional<Text> WhyDialogsCannotStart(std::chrono::milliseconds bound = std::chrono::seconds(10));
