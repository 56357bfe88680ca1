/*
 * Makes the tests' temporary folders, open to every user and emptied on the way out, writes files
 * into them, and lays out the folders and settings file that a run of the program reads.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "twinsweep-test-XXXXXX").string();
  // mkdtemp replaces XXXXXX in the pattern in place and creates the folder for its owner alone;
  // the mode is then widened to 777.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
  // Other users (the tests that drop root) must reach files in here.
  std::filesystem::permissions(path_, std::filesystem::perms::all);
}

TempDir::~TempDir() {
  // Errors go into this code instead of throwing, so the destructor never throws; what cannot be
  // removed stays behind.
  std::error_code ignored;
  // Give back any write access a test took away, so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Each folder gains owner access when it is reached, before the iterator descends into it, so
    // folders a test locked can still be entered and emptied.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier content; a failed open or write makes the stream test throw.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string SettingsScope::FileFor(const std::filesystem::path& configHome) {
  return (configHome / "Corvane" / "settings.ini").string();
}

SettingsScope::SettingsScope(const std::filesystem::path& configHome, const char* content)
    : environment_("XDG_CONFIG_HOME", configHome.string()) {
  if (content) WriteFile(FileFor(configHome), content);
}

// Members are set in declaration order, dir first, so config, state, data and file all lie inside
// it; only data is made here, empty.
RunFiles::RunFiles() {
  std::filesystem::create_directories(data);
  WriteFile(SettingsScope::FileFor(config), "[Data]\nPath=" + data.string() + "\n");
}

void RunFiles::SetServer(const std::string& uri, const std::string& answerSeconds) const {
  WriteFile(SettingsScope::FileFor(config),
            "[Data]\nPath=/nonexistent-twinsweep-data\nServer=" + uri + "\n" +
                (answerSeconds.empty() ? "" : "ServerAnswerSeconds=" + answerSeconds + "\n"));
}

std::vector<std::filesystem::path> RunFiles::RestoreFiles() const {
  std::vector<std::filesystem::path> files;
  std::error_code none;
  // The error code makes a missing folder, when no run wrote a restore file, give an empty list
  // instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(state / "Corvane" / "twinsweep", none))
    files.push_back(entry.path());
  return files;
}
