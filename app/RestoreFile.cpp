#include "app/RestoreFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "shared/Failure.h"

namespace fs = std::filesystem;

namespace {

std::string UtcStamp(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &utc);
  return buffer;
}

/// Makes `folder` and those of its parents that are missing, as
/// create_directories does but readable by the user alone (0700, as XDG
/// state folders should be); gives the parent of each folder it
/// made (the outermost's first), whose new entry must reach the disk too.
/// Folders already there are left as they are.
std::vector<fs::path> MakeFolders(const fs::path& folder, std::error_code& error) {
  std::vector<fs::path> missing;  // the innermost first
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, error) || error) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::vector<fs::path> parents;
  for (auto made = missing.rbegin(); !error && made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0700) == 0)
      parents.push_back(made->has_parent_path() ? made->parent_path() : fs::path("."));
    else if (errno != EEXIST)
      error = std::error_code(errno, std::generic_category());
  }
  if (!error && !fs::is_directory(folder, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
  return parents;
}

/// Syncs the folder `folder` to the disk; false, with errno set, when that fails.
bool SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return synced;
}

}  // namespace

RestoreFile::RestoreFile(std::shared_ptr<const RestoreDialect> dialect, fs::path folder,
                         std::chrono::system_clock::time_point runStart)
    : dialect_(std::move(dialect)), folder_(std::move(folder)), runStart_(runStart) {}

RestoreFile::~RestoreFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RestoreFile::DefaultFolder() {
  fs::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return state / "Corvane" / "twinsweep";
}

void RestoreFile::Start(const Text& table, const std::vector<Text>& columns, const Text& identityColumn) {
  // The first value is the row identity. Where a column of the table holds
  // it under a name of its own (SQLite's INTEGER PRIMARY KEY), or a column
  // of its name comes too, that column carries it.
  auto identifier = [&](const Text& name) { return dialect_->Identifier(name); };
  written_.assign(columns.size(), true);
  std::vector<Text> names;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i == 0) {
      for (size_t j = 1; j < columns.size(); ++j)
        if (strcasecmp(columns[j].c_str(), columns[0].c_str()) == 0 ||
            (!identityColumn.empty() && strcasecmp(columns[j].c_str(), identityColumn.c_str()) == 0))
          written_[0] = false;
    }
    if (!written_[i]) continue;
    names.push_back(identifier(columns[i]));
  }
  groupHead_ = dialect_->GroupHead(identifier(table), names);
  insertHead_ = dialect_->RowHead(identifier(table), names);
}

void RestoreFile::Add(const std::vector<DbValue>& row) {
  if (!failure_.empty()) throw Failure(FailureKind::RestoreFileUnwritable, failure_);
  if (fd_ < 0) Create();
  if (!groupOpen_) {
    group_ += groupHead_;
    groupOpen_ = true;
  }
  group_ += insertHead_;
  bool first = true;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i < written_.size() && !written_[i]) continue;
    if (!first) group_ += ", ";
    dialect_->AppendLiteral(group_, row[i]);
    first = false;
  }
  group_ += ");\n";
  // Many or huge rows: write ahead rather than hold a whole group in memory.
  // The group still ends with COMMIT only at Sync, so a file cut short in it
  // restores none of its rows.
  if (group_.size() >= kMostBuffered) {
    WriteAll(group_);
    group_.clear();
    // Start writing it to the disk now, so that Sync before the commit has
    // less left to wait for. (Only a start: Sync's fsync still decides.)
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

void RestoreFile::Sync() {
  if (!failure_.empty()) throw Failure(FailureKind::RestoreFileUnwritable, failure_);
  if (fd_ < 0) return;
  if (groupOpen_) {
    group_ += "COMMIT;\n";
    WriteAll(group_);
    group_.clear();
    groupOpen_ = false;
  }
  if (::fsync(fd_) != 0) Fail("cannot be synced to the disk", errno);
  // The file's name in its folder must reach the disk too, and so must the
  // name of each folder made for it, in its parent.
  for (const fs::path& folder : foldersToSync_)
    if (!SyncFolder(folder)) Fail("cannot be synced to the disk", errno);
  foldersToSync_.clear();
}

void RestoreFile::Create() {
  if (folder_.empty()) {
    failure_ =
        "Cannot tell where to keep the restore file, so no row is deleted: neither XDG_STATE_HOME nor HOME "
        "is set. Set one of them to a folder you can write, then run the program again.";
    throw Failure(FailureKind::RestoreFileUnwritable, failure_);
  }
  std::error_code error;
  foldersToSync_ = MakeFolders(folder_, error);
  if (error) Fail("cannot be created: the folder cannot be made", error.value());
  foldersToSync_.push_back(folder_);
  const std::string stem = dialect_->FileStem() + "-" + UtcStamp(runStart_, "%Y%m%dT%H%M%SZ");
  // Two repairs in the same second keep a file each.
  for (int n = 1; fd_ < 0; ++n) {
    std::string name = stem;
    if (n > 1) {
      name += '-';
      name += std::to_string(n);
    }
    path_ = folder_ / (name + ".sql");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 && (errno != EEXIST || n >= 1000)) {
      const int failed = errno;
      path_.clear();
      Fail("cannot be created", failed);
    }
  }
  WriteAll(dialect_->Heading(path_.string(), UtcStamp(runStart_, "%Y-%m-%d %H:%M:%S UTC")));
}

void RestoreFile::WriteAll(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot be written", errno);
    done += static_cast<size_t>(n);
  }
}

void RestoreFile::Fail(const Text& what, int error) {
  failure_ = "The restore file in " + folder_.string() + " " + what + " (" + std::strerror(error) +
             "), so the deletions it would hold are not made. Make that folder writable or free space on its "
             "disk, or set XDG_STATE_HOME to a folder you can write, then run the program again.";
  throw Failure(FailureKind::RestoreFileUnwritable, failure_);
}
