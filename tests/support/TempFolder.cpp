/*
 * Makes a temporary folder that keeps mkdtemp's owner-only mode and is removed on destruction with
 * errors ignored, and writes files with their folders made first.
 */
#include "tests/support/TempFolder.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "twinsweep-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder from " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
  // Flushing makes a failed write show here, before the stream closes; opening for output alone
  // already truncates an existing file.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}
