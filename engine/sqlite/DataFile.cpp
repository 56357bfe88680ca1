/*
 * Turns a path text into a local path and checks, before SQLite opens it, that a regular file is
 * there and starts with the SQLite 3 header. Each refusal is a Failure naming the path and the
 * cause; those that SQLite itself would report carry its result code, and the rest carry their own
 * FailureKind. A missing file is explained from the nearest existing ancestor folder.
 */
#include "engine/sqlite/DataFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "shared/Failure.h"

namespace datafile {

namespace {

[[noreturn]] void Refuse(FailureKind kind, const Text& path, const Text& cause) {
  throw Failure(kind, "Cannot open " + ShownPath(path) + ": " + cause);
}

/// The same for what SQLite itself would have failed with, as SQLite's `code`.
[[noreturn]] void Refuse(int code, const Text& path, const Text& cause) {
  throw Failure(FailureKind::Engine, code, "Cannot open " + ShownPath(path) + ": " + cause);
}

/// Raises the fact behind a file at `path` that cannot be found: its folder
/// is missing, a part of the folder's path is a file, or the folder is there
/// and the file is not.
[[noreturn]] void RefuseMissing(const Text& path) {
  const Text folder = FolderOf(path);
  // The nearest part of the folder's path that exists tells which.
  Text existing = folder;
  struct stat st {};
  // Climbs until a stat succeeds or FolderOf stops changing: for a/b/c.db where a is a plain file,
  // the walk ends at a.
  while (::stat(existing.c_str(), &st) != 0) {
    const Text parent = FolderOf(existing);
    if (parent == existing) break;
    existing = parent;
  }
  if (existing == folder && S_ISDIR(st.st_mode)) Refuse(FailureKind::FileMissing, path, "the file does not exist.");
  // Stats again because the loop may have ended on a failed stat; a file found there means the
  // path runs through it.
  if (::stat(existing.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    Refuse(FailureKind::FolderIsAFile, path, ShownPath(existing) + " is a file, not a folder.");
  Refuse(FailureKind::FolderMissing, path, "the folder " + ShownPath(folder) + " does not exist.");
}

/// Closes a file descriptor on scope exit.
struct FileCloser {
  // Closes the descriptor on every way out, including the Failures that Refuse throws.
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// "db" gives ".", "/db" gives "/", and "a/b/c" gives "a/b".
Text FolderOf(const Text& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == Text::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Text LocalPath(const Text& name) {
  // A letter followed by a colon, as in C:, is a drive path.
  const bool driveLetter = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  // Two leading slashes of either kind, as in \\server\share or //server/share.
  const bool network = name.size() >= 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/');
  if (driveLetter) {
    Refuse(FailureKind::WindowsDrivePath, name,
           "drive " + name.substr(0, 2) + " is a Windows drive, which cannot be reached from this computer.");
  }
  if (network) {
    Refuse(FailureKind::WindowsNetworkPath, name,
           "it is a Windows network path, which cannot be reached from this computer.");
  }
  Text path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

void CheckDatabaseFile(const Text& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file's type is checked
  // afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  FileCloser closer{fd};
  if (fd < 0) {
    const int error = errno;
    // ENOTDIR means a part of the path is a file; RefuseMissing works out which.
    if (error == ENOENT || error == ENOTDIR) RefuseMissing(path);
    if (error == ENAMETOOLONG)
      Refuse(FailureKind::PathTooLong, path,
             "the path is too long for this system (" + std::to_string(path.size()) + " characters).");
    if (error == EACCES || error == EPERM)
      Refuse(SQLITE_PERM, path, "permission denied. Ask for read and write access to the file and its folder.");
    Refuse(SQLITE_CANTOPEN, path, Text(std::strerror(error)) + ".");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) Refuse(SQLITE_IOERR, path, Text(std::strerror(errno)) + ".");
  if (S_ISDIR(st.st_mode)) Refuse(FailureKind::FileIsAFolder, path, "it is a folder, not a database file.");
  if (!S_ISREG(st.st_mode)) Refuse(SQLITE_CANTOPEN, path, "it is not a regular file.");

  char header[32] = {};
  ssize_t got = 0;
  // Reads until it has 32 bytes, reaches end of file or gets an error, retrying after a signal, so
  // a short file gives a short header.
  while (got < static_cast<ssize_t>(sizeof header)) {
    const ssize_t n = ::read(fd, header + got, sizeof header - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(SQLITE_IOERR, path, "it cannot be read: " + Text(std::strerror(errno)) + ".");
    if (n == 0) break;
    got += n;
  }
  if (got == 0) Refuse(SQLITE_NOTADB, path, "the file is empty, not a database. Restore it from a backup.");
  const Text start(header, static_cast<size_t>(got));
  // The 16-byte header includes its closing zero byte, hence the explicit length.
  if (start.compare(0, 16, Text("SQLite format 3\0", 16)) == 0) return;
  // Jet and ACE files carry their name at offset 4, so at least 19 bytes are needed to read it.
  if (start.size() >= 19 &&
      (start.compare(4, 15, "Standard Jet DB") == 0 || start.compare(4, 15, "Standard ACE DB") == 0))
    Refuse(FailureKind::JetDatabase, path, "it is a Microsoft Jet (Access) database, not an SQLite 3 one.");
  Refuse(FailureKind::NotAnSqliteFile, path, "the file is not an SQLite 3 database.");
}

}  // namespace datafile
