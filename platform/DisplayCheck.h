#pragma once
/// Whether the displays that Qt would connect to answer, asked before Qt is
/// started, with each display's own client library and within a bound: Qt's
/// own connection waits without end on a display that accepts the connection
/// and then stays silent (a stale forwarded X display, a stopped compositor).
#include <chrono>
#include <vector>

#include "shared/Text.h"

/// How long a display is given to answer.
inline constexpr std::chrono::seconds kDisplayAnswerBound{5};

/// The platforms left for Qt once the displays were asked.
struct CheckedPlatforms {
  /// Qt's platforms from the list given, less those whose display did not
  /// answer in time; a display that refused or could not be reached stays,
  /// so that Qt tries it and says why.
  Text platforms;
  /// The displays that did not answer in time, in the program's words, such
  /// as "display localhost:10" or "Wayland display wayland-0".
  std::vector<Text> silent;
};

/// Asks the displays that the platforms in `platforms` (Qt's names separated
/// by ';', each maybe with ":options") connect to: the X display `display`
/// for xcb, the Wayland display `waylandDisplay` for wayland and its kin. An
/// empty name is not asked (Qt fails at once there). Both are asked at once;
/// returns within about `bound`. A check that is still waiting then is left
/// to end with the process, or by itself once its display answers or closes.
CheckedPlatforms CheckDisplays(const Text& platforms, const Text& display, const Text& waylandDisplay,
                               std::chrono::milliseconds bound);
