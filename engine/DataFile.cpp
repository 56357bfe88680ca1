/*
 * Turns the configured database name into a local path and checks a database file before SQLite
 * opens it. LocalPath rejects Windows drive and network names and turns backslashes into slashes.
 * CheckDatabaseFile opens the file read-only, requires a regular file, and reads its first bytes
 * to tell an SQLite 3 file from an Access one or anything else. Each problem throws a Failure
 * carrying an SQLite result code, with advice pointing at the settings file.
 */
#include "engine/DataFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Settings.h"
#include "shared/Failure.h"

namespace datafile {

namespace {

Text SettingAdvice() {
  return "Set Path in the [Data] section of " + SettingsFilePath("Corvane") +
         " to the folder on this computer that holds the main database.";
}

// False when stat fails for any reason as well as when the path is not a folder.
bool FolderExists(const Text& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Never returns, so the checks below need no return after a refusal.
[[noreturn]] void Refuse(int code, const Text& path, const Text& cause) {
  throw Failure(code, "Cannot open " + path + ": " + cause);
}

/// Closes a file descriptor on scope exit.
struct FileCloser {
  int fd;
  // A negative descriptor means open failed, so there is nothing to close.
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Examples: "/data/main.db" gives "/data", "/main.db" gives "/", and "main.db" gives ".".
Text FolderOf(const Text& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == Text::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Text LocalPath(const Text& name) {
  // "C:\data" counts as a drive letter; "\\server\share" and "//server/share" both count as
  // network paths.
  const bool driveLetter = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  const bool network = name.size() >= 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/');
  if (driveLetter) {
    throw Failure(SQLITE_CANTOPEN, "Cannot open " + name + ": drive " + name.substr(0, 2) +
                                       " is a Windows drive, which cannot be reached from this computer. " +
                                       SettingAdvice());
  }
  if (network) {
    throw Failure(SQLITE_CANTOPEN, "Cannot open " + name +
                                       ": it is a Windows network path, which cannot be reached from this "
                                       "computer. Mount the share and " + SettingAdvice());
  }
  // Backslashes become slashes, so "data\main.db" gives "data/main.db".
  Text path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

void CheckDatabaseFile(const Text& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting before the type check below; the file is only
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Closes the descriptor on every refusal below, since each one throws.
  FileCloser closer{fd};
  if (fd < 0) {
    // Saved before FolderExists calls stat, which may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      if (!FolderExists(FolderOf(path)))
        Refuse(SQLITE_CANTOPEN, path, "the folder " + FolderOf(path) + " does not exist. " + SettingAdvice());
      Refuse(SQLITE_CANTOPEN, path, "the file does not exist. Check that the main database is in that folder, "
                                    "or " + SettingAdvice());
    }
    if (error == EACCES || error == EPERM)
      Refuse(SQLITE_PERM, path, "permission denied. Ask for read and write access to the file and its folder.");
    Refuse(SQLITE_CANTOPEN, path, Text(std::strerror(error)) + ".");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) Refuse(SQLITE_IOERR, path, Text(std::strerror(errno)) + ".");
  if (S_ISDIR(st.st_mode))
    Refuse(SQLITE_CANTOPEN, path, "it is a folder, not a database file. " + SettingAdvice());
  if (!S_ISREG(st.st_mode)) Refuse(SQLITE_CANTOPEN, path, "it is not a regular file.");

  char header[32] = {};
  ssize_t got = 0;
  // Reads up to 32 bytes, retrying on EINTR and stopping at end of file, so a short read is not
  // taken for a short file.
  while (got < static_cast<ssize_t>(sizeof header)) {
    const ssize_t n = ::read(fd, header + got, sizeof header - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(SQLITE_IOERR, path, "it cannot be read: " + Text(std::strerror(errno)) + ".");
    if (n == 0) break;
    got += n;
  }
  if (got == 0) Refuse(SQLITE_NOTADB, path, "the file is empty, not a database. Restore the main database from a backup.");
  const Text start(header, static_cast<size_t>(got));
  // The 16 bytes include the header's trailing NUL; a file shorter than 16 bytes never matches.
  if (start.compare(0, 16, Text("SQLite format 3\0", 16)) == 0) return;
  // The Jet and ACE names start at offset 4 and run 15 bytes, so at least 19 bytes are needed.
  if (start.size() >= 19 && (start.compare(4, 15, "Standard Jet DB") == 0 || start.compare(4, 15, "Standard ACE DB") == 0))
    Refuse(SQLITE_NOTADB, path, "it is a Microsoft Jet (Access) database, which this program cannot open. "
                                "Convert it to an SQLite 3 database first.");
  Refuse(SQLITE_NOTADB, path, "the file is not an SQLite 3 database. Check that the data folder is right, "
                              "or restore the main database from a backup.");
}

}  // namespace datafile
