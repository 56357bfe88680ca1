#include "platform/Settings.h"

#include <ini.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  throw Failure(FailureNumber::SettingsUnreadable,
                "Cannot find your home folder, where the settings are kept. Set HOME and start the program again.");
}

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

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

Text SettingsFilePath(const Text& application) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored.
  const Text base = (config && config[0] == '/') ? Text(config) : HomeFolder() + "/.config";
  return base + "/" + application + "/settings.ini";
}

Text GetSetting(const Text& application, const Text& section, const Text& key, const Text& defaultValue) {
  const Text path = SettingsFilePath(application);
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return defaultValue;
    throw Failure(FailureNumber::SettingsUnreadable, "Cannot read the settings file " + path + ": " +
                                                         std::strerror(errno) + ". Make it readable for you, or remove it to use the defaults.");
  }
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw Failure(FailureNumber::SettingsUnreadable,
                  "Cannot read the settings file " + path + ": it is a folder. Remove it, or put the settings file in its place.");
  }

  // Values are taken whole: no inline comments, no continuation lines, no
  // length limit.
  ini_allow_inline_comments = false;
  ini_allow_multiline = false;
  ini_use_stack = false;
  ini_allow_realloc = true;
  ini_max_line = 1 << 20;

  Lookup lookup{section, key, std::nullopt};
  const int result = ini_parse_file(file.get(), OnEntry, &lookup);
  if (std::ferror(file.get())) {
    throw Failure(FailureNumber::SettingsUnreadable, "Cannot read the settings file " + path +
                                                         ": a read error occurred. Check the disk and try again.");
  }
  if (result > 0) {
    throw Failure(FailureNumber::SettingsMalformed,
                  "The settings file " + path + " is not valid at line " + std::to_string(result) +
                      ": each line must be a [Section] header, a Key=value entry, a comment or blank. Correct that line.");
  }
  if (result < 0) {
    throw Failure(FailureNumber::SettingsUnreadable, "Cannot read the settings file " + path + ": out of memory.");
  }
  return lookup.value ? *lookup.value : defaultValue;
}
