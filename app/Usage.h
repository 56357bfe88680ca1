/// The command line as the user meets it: every option and every exit status,
/// each with what it means. --help is printed from these tables. The manual
/// page (docs/twinsweep.1) and the README's "Options" and "Exit status"
/// tables explain the same options and statuses at more length; usage_test
/// fails when any of the three lists one that the others do not.
#pragma once

#include <array>
#include <string_view>

namespace usage {

struct Option {
  std::string_view names;  ///< as CLI11 takes them, short form first: "-n,--dry-run"
  std::string_view help;   ///< what --help says of it
};

inline constexpr Option kHelp{
    "-h,--help", "Print what the program does, where its setting lives, the options and the exit statuses, and exit"};
inline constexpr Option kVersion{"--version", "Print the name and version, and exit"};
inline constexpr Option kDryRun{
    "-n,--dry-run",
    "Open the main database read-only and list the repeats a run would delete, with their count; change nothing"};

inline constexpr std::array<Option, 3> kOptions{kHelp, kVersion, kDryRun};

struct ExitStatus {
  std::string_view status;   ///< the number, or how the end shows when there is none
  std::string_view meaning;  ///< what --help says of it
};

/// The exit status of a command line that the program does not understand
/// (sysexits.h's EX_USAGE); 0, 1 and 2 keep the meanings of a repair.
inline constexpr int kUsageStatus = 64;

inline constexpr std::array<ExitStatus, 5> kExitStatuses{{
    {"0", "the update completed (or the preview, this help or the version was shown)"},
    {"1", "the main database could not be opened and the user gave up"},
    {"2", "the run stopped on an error or by Cancel, reported on standard error; rows deleted before it stay deleted"},
    {"64", "the command line was not understood; nothing was done"},
    {"killed by SIGINT, SIGTERM or SIGHUP",
     "Ctrl-C, SIGTERM or SIGHUP (the terminal was closed) stopped the pass; rows deleted before it stay deleted"},
}};

}  // namespace usage
