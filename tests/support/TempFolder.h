#pragma once
/// A fresh folder under the system's temporary folder, removed with all it
/// holds when the object goes.
#include <filesystem>
#include <string>

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes `contents` to `path`, making its folders; throws when it cannot.
void WriteFile(const std::filesystem::path& path, const std::string& contents);
