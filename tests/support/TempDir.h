#pragma once
/// A fresh folder under the system's temporary folder, removed with all it
/// holds when the object goes.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Environment.h"

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Points the settings store at `configHome` (XDG_CONFIG_HOME) for the
/// object's life, and writes `content` as Corvane's settings file unless
/// `content` is null.
class SettingsScope {
 public:
  SettingsScope(const std::filesystem::path& configHome, const char* content);

  static std::string FileFor(const std::filesystem::path& configHome);

 private:
  EnvironmentScope environment_;
};

/// What a run of the program reads, in a temporary folder: the settings file
/// naming `data` as the data folder, that folder (empty), and the path where
/// the main database goes; and where it writes its restore files.
struct RunFiles {
  RunFiles();

  /// The environment of a run on these files: `more` and their folders (see
  /// ProgramFolders).
  EnvironmentChanges Environment(EnvironmentChanges more = {}) const {
    return ProgramFolders(config, state, std::move(more));
  }

  /// Writes the settings file naming the database on the server `uri`, and a
  /// data folder that does not exist, so that a run can only use the server;
  /// with ServerAnswerSeconds set to `answerSeconds` unless that is empty.
  void SetServer(const std::string& uri, const std::string& answerSeconds = "") const;
  /// The restore files that runs have written, in no particular order.
  std::vector<std::filesystem::path> RestoreFiles() const;

  TempDir dir;
  std::filesystem::path config = dir.Path() / "config";  ///< XDG_CONFIG_HOME for the run
  std::filesystem::path state = dir.Path() / "state";    ///< XDG_STATE_HOME for the run
  std::filesystem::path data = dir.Path() / "data";
  std::string file = (data / "CVNdata.MDB").string();
};

/// Writes `content` to `path`, creating its folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);
