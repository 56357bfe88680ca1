#pragma once
/// What holds a database file's folder: a local disk, on which SQLite's
/// byte-range locks and shared memory are sound, or something that may be a
/// share reached by other computers too (NFS, SMB/CIFS, any FUSE filesystem,
/// 9p, cluster filesystems), on which they may not be.
#include "shared/Text.h"

namespace datafile {

/// A filesystem as far as sharing the database goes.
struct Filesystem {
  /// Its name as the mount table gives it ("ext4", "nfs4", "fuse.sshfs"), or
  /// a name after its magic number where the mount table cannot tell.
  Text type;
  /// True for a local disk filesystem of the short list in Filesystem.cpp;
  /// anything else may be a share.
  bool local = false;
};

/// Classifies by statfs's f_type `magic` and the mount table's type
/// `mountType` (empty where unknown). Local only when the magic number is one
/// of a local disk filesystem and the mount type, when known, names it too.
Filesystem ClassifyFilesystem(unsigned long magic, const Text& mountType);

/// What holds `folder` (statfs and /proc/self/mountinfo). A folder that
/// statfs cannot look at may be a share.
Filesystem FilesystemOf(const Text& folder);

/// What holds the folder in which SQLite keeps the journal of the existing
/// file `path`: that of the file itself, links followed.
Filesystem FilesystemHolding(const Text& path);

/// True when the SQLite file at `path` is in WAL mode: byte 19 of its header
/// (the read version; SQLite sets it and byte 18 to 2 for WAL) is 2. Only
/// reads the header, so that nothing is created beside the file. Raises
/// Failure when the file cannot be read.
bool InWalMode(const Text& path);

/// What was full when SQLite said a disk is full, while it used the database
/// file `databaseFile` (empty: not known), as the cause and advice of a
/// message. SQLite says the same for the database's disk and for the one of
/// its temporary folder; the one of the two with less room left is the one
/// that filled up.
Text WhatIsFull(const Text& databaseFile);

}  // namespace datafile
