#include "platform/Settings.h"

#include <fcntl.h>
#include <ini.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "shared/Failure.h"

namespace {

Text HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw Failure(FailureKind::SettingsUnreadable,
                "Cannot find your home folder, where the settings are kept. Set HOME and start the program again.");
}

/// The largest settings file read, and the longest line it may hold (with its
/// line end).
constexpr size_t kMaxSettingsSize = 1 << 20;
constexpr size_t kMaxSettingsLine = 256 << 10;

struct Lookup {
  const Text& section;
  const Text& key;
  std::optional<Text> value;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  // The first entry wins when a key is given twice.
  if (!lookup->value && ::strcasecmp(section, lookup->section.c_str()) == 0 &&
      ::strcasecmp(name, lookup->key.c_str()) == 0) {
    lookup->value = value ? value : "";
  }
  return 1;
}

/// Closes a file descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

/// What a file that is not a regular file is, in plain words.
Text KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

/// The whole settings file at `path`, or nothing when there is none. Opens
/// without blocking and checks what the file is before reading, so that a
/// named pipe or a device at its place cannot hold the program up; reads at most
/// kMaxSettingsSize bytes.
std::optional<Text> ReadSettingsFile(const Text& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  FdCloser closer{fd};
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    throw Failure(FailureKind::SettingsUnreadable, "Cannot read the settings file " + path + ": " +
                                                       std::strerror(error) +
                                                       ". Make it readable for you, or remove it to use the defaults.");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw Failure(FailureKind::SettingsUnreadable, "Cannot read the settings file " + path + ": " +
                                                       std::strerror(errno) + ". Check the disk and try again.");
  }
  if (S_ISDIR(st.st_mode)) {
    throw Failure(FailureKind::SettingsUnreadable,
                  "Cannot read the settings file " + path +
                      ": it is a folder. Remove it, or put the settings file in its place.");
  }
  if (!S_ISREG(st.st_mode)) {
    throw Failure(
        FailureKind::SettingsUnreadable,
        "Cannot read the settings file " + path + ": it is " + KindOf(st.st_mode) +
            ", but it must be a plain text file. Replace it with a plain text file, or remove it to use the defaults.");
  }
  const Text tooLarge = "Cannot read the settings file " + path +
                        ": it is larger than 1 MiB, far more than any settings "
                        "file holds. Check that it is the right file, or remove it to use the defaults.";
  if (st.st_size > static_cast<off_t>(kMaxSettingsSize)) throw Failure(FailureKind::SettingsMalformed, tooLarge);

  // The file may grow while it is read: read one byte past the bound to see.
  Text content(kMaxSettingsSize + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Failure(FailureKind::SettingsUnreadable, "Cannot read the settings file " + path + ": " +
                                                         std::strerror(errno) + ". Check the disk and try again.");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSettingsSize) throw Failure(FailureKind::SettingsMalformed, tooLarge);
  content.resize(got);
  return content;
}

/// Hands the parser one line of the file per call. A line the parser's
/// buffer cannot hold whole, or one holding a NUL byte (which would cut the
/// line short where the parser reads it), stops the parse and is noted.
struct LineReader {
  const Text& content;
  size_t at = 0;
  int line = 0;
  int badLine = 0;
  Text badLineWhy = {};
};

char* NextLine(char* buffer, int size, void* stream) {
  auto* reader = static_cast<LineReader*>(stream);
  if (reader->at >= reader->content.size() || size < 1) return nullptr;
  ++reader->line;
  const size_t newline = reader->content.find('\n', reader->at);
  const size_t end = newline == Text::npos ? reader->content.size() : newline + 1;
  const size_t length = end - reader->at;
  // The parser needs room for the line with its end, and a terminating NUL.
  if (length >= static_cast<size_t>(size)) {
    reader->badLine = reader->line;
    reader->badLineWhy = "the line is too long (a line of a settings file must be shorter than 256 KiB)";
    return nullptr;
  }
  if (reader->content.find('\0', reader->at) < end) {
    reader->badLine = reader->line;
    reader->badLineWhy = "the line holds a NUL byte, which a plain text file does not";
    return nullptr;
  }
  reader->content.copy(buffer, length, reader->at);
  buffer[length] = '\0';
  reader->at = end;
  return buffer;
}

}  // namespace

Text SettingsFilePath(const Text& application) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored.
  const Text base = (config && config[0] == '/') ? Text(config) : HomeFolder() + "/.config";
  return base + "/" + application + "/settings.ini";
}

Text GetSetting(const Text& application, const Text& section, const Text& key, const Text& defaultValue) {
  const Text path = SettingsFilePath(application);
  const std::optional<Text> content = ReadSettingsFile(path);
  if (!content) return defaultValue;

  // Each line is handed to the parser whole, or the parse stops: a line cut
  // in two would make its tail a line of its own. Values are taken whole: no
  // inline comments, no continuation lines.
  ini_allow_inline_comments = false;
  ini_allow_multiline = false;
  ini_use_stack = false;
  ini_allow_realloc = false;
  ini_max_line = static_cast<int>(kMaxSettingsLine);
  ini_initial_alloc = static_cast<int>(kMaxSettingsLine);

  Lookup lookup{section, key, std::nullopt};
  LineReader lines{*content};
  const int result = ini_parse_stream(NextLine, &lines, OnEntry, &lookup);
  if (lines.badLine != 0) {
    throw Failure(FailureKind::SettingsMalformed, "The settings file " + path + " is not valid at line " +
                                                      std::to_string(lines.badLine) + ": " + lines.badLineWhy +
                                                      ". Correct that line.");
  }
  if (result > 0) {
    throw Failure(
        FailureKind::SettingsMalformed,
        "The settings file " + path + " is not valid at line " + std::to_string(result) +
            ": each line must be a [Section] header, a Key=value entry, a comment or blank. Correct that line.");
  }
  if (result < 0) {
    throw Failure(FailureKind::SettingsUnreadable, "Cannot read the settings file " + path + ": out of memory.");
  }
  return lookup.value ? *lookup.value : defaultValue;
}
