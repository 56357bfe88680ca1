#pragma once
/// The signals by which a person or the system stops or suspends the program:
/// platform/Interrupt catches them while the program writes, and the file engine
/// holds them back while it proves that a database may be written.
#include <signal.h>

#include <array>

/// SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal was closed): stop.
inline constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

/// SIGTSTP (Ctrl-Z): suspend.
inline constexpr int kSuspendSignal = SIGTSTP;
