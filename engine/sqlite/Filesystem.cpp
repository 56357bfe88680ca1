#include "engine/sqlite/Filesystem.h"

#include <fcntl.h>
#include <libmount.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/sort/TemporaryFolder.h"
#include "engine/sqlite/DataFile.h"
#include "shared/Failure.h"

namespace datafile {

namespace {

struct Known {
  unsigned long magic;
  const char* type;
};

/// The local disk filesystems on which SQLite's locks and shared memory are
/// sound: the one list of them. A magic number may stand for several mount
/// types; the first named is the one shown when the mount table cannot tell.
constexpr Known kLocalDisks[] = {
    {EXT4_SUPER_MAGIC, "ext4"}, {EXT4_SUPER_MAGIC, "ext3"},   {EXT4_SUPER_MAGIC, "ext2"},
    {XFS_SUPER_MAGIC, "xfs"},   {BTRFS_SUPER_MAGIC, "btrfs"}, {F2FS_SUPER_MAGIC, "f2fs"},
    {0x2FC12FC1, "zfs"},        {TMPFS_MAGIC, "tmpfs"},       {OVERLAYFS_SUPER_MAGIC, "overlay"},
};

/// Names of filesystems that may be shares, for messages where the mount
/// table cannot tell; whatever is not a local disk may be a share, named
/// here or not.
constexpr Known kShareNames[] = {
    {NFS_SUPER_MAGIC, "nfs"},     {SMB_SUPER_MAGIC, "smb"}, {SMB2_SUPER_MAGIC, "smb3"}, {CIFS_SUPER_MAGIC, "cifs"},
    {FUSE_SUPER_MAGIC, "fuse"},   {V9FS_MAGIC, "9p"},       {CEPH_SUPER_MAGIC, "ceph"}, {0x01161970, "gfs2"},
    {OCFS2_SUPER_MAGIC, "ocfs2"}, {AFS_SUPER_MAGIC, "afs"}, {AFS_FS_MAGIC, "afs"},      {CODA_SUPER_MAGIC, "coda"},
    {0x0BD00BD0, "lustre"},
};

/// The mount table's type of the mount that holds `folder`, or empty.
Text MountType(const Text& folder) {
  std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table_from_file("/proc/self/mountinfo"),
                                                                  mnt_unref_table);
  if (!table) return "";
  libmnt_fs* mount = nullptr;
  // The device number finds the mount whatever path reached it; a folder on
  // a device of its own that the table does not list (a btrfs subvolume) is
  // found by the nearest mount point above it.
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) mount = mnt_table_find_devno(table.get(), st.st_dev, MNT_ITER_BACKWARD);
  if (mount == nullptr) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), std::free);
    if (real) mount = mnt_table_find_mountpoint(table.get(), real.get(), MNT_ITER_BACKWARD);
  }
  const char* type = mount != nullptr ? mnt_fs_get_fstype(mount) : nullptr;
  return type != nullptr ? type : "";
}

}  // namespace

Filesystem ClassifyFilesystem(unsigned long magic, const Text& mountType) {
  Filesystem result;
  result.type = mountType;
  for (const Known& known : kLocalDisks) {
    if (known.magic != magic) continue;
    if (result.type.empty()) result.type = known.type;
    if (mountType.empty() || mountType == known.type) result.local = true;
  }
  for (const Known& known : kShareNames)
    if (result.type.empty() && known.magic == magic) result.type = known.type;
  if (result.type.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", magic);
    result.type = Text("a filesystem of type ") + hex;
  }
  return result;
}

Filesystem FilesystemOf(const Text& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0)
    return {"a filesystem that cannot be told (" + Text(std::strerror(errno)) + ")", false};
  return ClassifyFilesystem(static_cast<unsigned long>(st.f_type), MountType(folder));
}

Filesystem FilesystemHolding(const Text& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  return FilesystemOf(FolderOf(real ? Text(real.get()) : path));
}

bool InWalMode(const Text& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    throw Failure(FailureKind::Engine, SQLITE_IOERR,
                  "Cannot open " + ShownPath(path) + ": it cannot be read: " + Text(std::strerror(errno)) + ".");
  unsigned char version = 0;
  ssize_t got = 0;
  do {
    got = ::pread(fd, &version, 1, 19);
  } while (got < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (got < 0)
    throw Failure(FailureKind::Engine, SQLITE_IOERR,
                  "Cannot open " + ShownPath(path) + ": it cannot be read: " + Text(std::strerror(error)) + ".");
  return got == 1 && version == 2;
}

namespace {

/// The folder where SQLite keeps its temporary files (the working folder
/// when none of the usual ones will do).
Text TemporaryFolderPath() {
  const std::optional<keysort::TemporaryFolder> found = keysort::FindTemporaryFolder(sqlite3_temp_directory);
  return found ? found->path : Text(".");
}

/// Bytes free for this process on the file system that holds `folder`, or
/// nothing when that cannot be told.
std::optional<unsigned long long> FreeBytes(const Text& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

Text WhatIsFull(const Text& databaseFile) {
  const Text folder = databaseFile.empty() ? Text() : FolderOf(databaseFile);
  const Text temporary = TemporaryFolderPath();
  const Text databaseDisk =
      "the disk that holds " + ShownPath(folder) + " is full. Free some space there and run the program again.";
  if (folder.empty()) return "the disk is full. Free some space and run the program again.";
  struct stat databaseSide {
  }, temporarySide{};
  if (::stat(folder.c_str(), &databaseSide) != 0 || ::stat(temporary.c_str(), &temporarySide) != 0 ||
      databaseSide.st_dev == temporarySide.st_dev)
    return databaseDisk;
  const auto databaseFree = FreeBytes(folder);
  const auto temporaryFree = FreeBytes(temporary);
  if (!databaseFree || !temporaryFree || *temporaryFree >= *databaseFree) return databaseDisk;
  return "the temporary folder " + ShownPath(temporary) +
         " is full (the database's own disk is not: SQLite keeps its temporary files in that folder). Free some "
         "space there, or set SQLITE_TMPDIR or TMPDIR to a folder with more room, and run the program again.";
}

}  // namespace datafile
