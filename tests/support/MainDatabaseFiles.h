#pragma once
/// The files a run of the program reads, made for a test in a folder of its
/// own: the settings file that names the data folder, and a real SQLite main
/// database in that folder.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

/// One rPaper2Press row; Note tells rows with the same pairing apart.
struct PairingRow {
  std::string pressName, paperName, paperSize, note;
  bool operator==(const PairingRow&) const = default;
};

class MainDatabaseFiles {
 public:
  /// Writes <folder>/config/Corvane/settings.ini with [Data] Path=<folder>/data
  /// and makes the data folder, empty.
  MainDatabaseFiles();

  /// The value for XDG_CONFIG_HOME that makes the program read this settings file.
  std::string ConfigHome() const;
  std::filesystem::path DataFolder() const;
  std::filesystem::path DatabaseFile() const;

  /// Replaces the settings file with `contents`.
  void WriteSettings(const std::string& contents) const;

  /// Creates the main database with table rPaper2Press holding `rows`;
  /// throws when it cannot.
  void CreateDatabase(const std::vector<PairingRow>& rows) const;

  /// The rows of rPaper2Press in the order they were stored.
  std::vector<PairingRow> Rows() const;

 private:
  TempFolder folder_;
};
