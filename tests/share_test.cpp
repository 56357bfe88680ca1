// The main database on something that may be a share: what holds its folder
// is told apart from a local disk; there a WAL database is refused with
// nothing written, and a rollback-journal one is repaired with a warning.
// The share is a FUSE mount made with bindfs, as sshfs or a FUSE SMB client
// gives a workstation its share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "app/AddRemove.h"
#include "engine/sqlite/Filesystem.h"
#include "shared/mShared.h"
#include "tests/support/Environment.h"
#include "tests/support/Expect.h"
#include "tests/support/Process.h"
#include "tests/support/Programs.h"
#include "tests/support/ScriptedMessageBox.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

namespace fs = std::filesystem;

/// Skips the current test, saying why, when `problem` is not empty; in CI
/// (CI set) that is a failure instead.
#define REQUIRE_NO_PROBLEM(problem)                       \
  do {                                                    \
    if (!(problem).empty()) {                             \
      if (getenv("CI")) FAIL() << "in CI: " << (problem); \
      GTEST_SKIP() << (problem);                          \
    }                                                     \
  } while (0)

/// Six rows, two of them repeats: four are left after a run.
const std::vector<std::string> kRepeated = {
    "'Heidelberg', 'Gloss', 'A4', 'first'", "'Heidelberg', 'Gloss', 'A4', 'repeat'",
    "'Komori', 'Matt', 'A3', 'only'",       "'Heidelberg', 'Gloss', 'A4', 'repeat again'",
    "'Heidelberg', 'gloss', 'A4', 'case'",  "'Komori', 'Matt', NULL, 'no size'",
};

/// What the two messages say, in part.
const std::string kWalRefused = "a WAL database cannot be shared between computers through a share";
const std::string kShareWarning = "colleagues are safe only while the share passes byte-range locks";
const std::string kMayBeAShare = "which may be a share";

/// Creates the main database at `file`, in WAL mode or with the rollback
/// journal; the creating connection leaves nothing beside it.
void CreateMainDatabaseIn(const std::string& file, bool wal) {
  CreateMainDatabase(file, kRepeated);
  if (wal) TestDatabase(file).Exec("PRAGMA journal_mode=WAL");
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

/// A folder of a local disk shown through a FUSE mount made with bindfs.
/// Problem() says why there is none. Unmounted when the object goes, also
/// when the test fails: fusermount -u, else a lazy unmount.
class FuseMount {
 public:
  FuseMount(fs::path disk, fs::path mountPoint) : disk_(std::move(disk)), mountPoint_(std::move(mountPoint)) {
    fs::create_directories(disk_);
    fs::create_directories(mountPoint_);
    const std::string bindfs = FindProgram("bindfs");
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    const int fuseError = errno;
    if (fuse >= 0) ::close(fuse);
    if (::geteuid() != 0) {
      problem_ = "mounting a FUSE share with bindfs here needs root";
    } else if (fuse < 0) {
      problem_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(fuseError);
    } else if (bindfs.empty()) {
      problem_ = "bindfs is not installed (scripts/install-deps.sh installs it)";
    } else {
      ProcessOptions options;
      options.argv = {bindfs, disk_.string(), mountPoint_.string()};
      // bindfs returns once the mount is made, its daemon serving it.
      const ProcessResult result = RunProcess(options, "", std::chrono::seconds(60));
      struct statfs st {};
      mounted_ = ::statfs(mountPoint_.c_str(), &st) == 0 && st.f_type == FUSE_SUPER_MAGIC;
      if (!mounted_) problem_ = "bindfs cannot mount a FUSE filesystem here: " + result.err;
    }
  }
  ~FuseMount() {
    if (!mounted_) return;
    for (const char* fusermount : {"fusermount3", "fusermount"}) {
      const std::string program = FindProgram(fusermount);
      if (program.empty()) continue;
      ProcessOptions options;
      options.argv = {program, "-u", mountPoint_.string()};
      if (RunProcess(options, "", std::chrono::seconds(30)).exitCode == 0) return;
    }
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::string& Problem() const { return problem_; }

 private:
  fs::path disk_;
  fs::path mountPoint_;
  bool mounted_ = false;
  std::string problem_;
};

/// A run whose data folder is the mount of a folder on the local disk.
class OnAShare : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NO_PROBLEM(mount_.Problem());
    // What the mount table calls the mount ("fuse" or "fuse.bindfs"), as the
    // messages name it.
    const datafile::Filesystem holder = datafile::FilesystemOf(share_.string());
    shareType_ = holder.type;
    ASSERT_EQ(shareType_.rfind("fuse", 0), 0u) << shareType_;
    ASSERT_FALSE(holder.local);
    ASSERT_TRUE(datafile::FilesystemOf(disk_.string()).local) << "the disk under the share is a local disk";
  }

  OnAShare() {
    WriteFile(SettingsScope::FileFor(config_), "[Data]\nPath=" + share_.string() + "\n");
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = ProgramFolders(config_, state_);
  }

  TempDir dir_;
  const fs::path disk_ = dir_.Path() / "disk";    ///< the folder on the local disk
  const fs::path share_ = dir_.Path() / "share";  ///< the same folder through FUSE
  const fs::path config_ = dir_.Path() / "config";
  const fs::path state_ = dir_.Path() / "state";
  const std::string diskFile_ = (disk_ / "CVNdata.MDB").string();
  const std::string shareFile_ = (share_ / "CVNdata.MDB").string();
  ProcessOptions options_;
  std::string shareType_;
  FuseMount mount_{disk_, share_};  // last: unmounted first
};

/// A run whose data folder is on the local disk.
class OnALocalDisk : public ::testing::Test, protected RunFiles {
 protected:
  OnALocalDisk() {
    options_.argv = {TWINSWEEP_BINARY};
    options_.environment = Environment();
    const datafile::Filesystem holder = datafile::FilesystemOf(data.string());
    if (!holder.local) problem_ = "the temporary folder is on " + holder.type + ", not on a local disk";
  }

  ProcessOptions options_;
  std::string problem_;
};

}  // namespace

// statfs's magic number and the mount table's type, to local disk or
// may-be-a-share, and the name a message shows.
TEST(FilesystemClassifier, TellsLocalDisksFromWhatMayBeAShare) {
  struct Case {
    unsigned long magic;
    const char* mountType;
    bool local;
    const char* shown;
  } cases[] = {
      // Local disks, with the mount table or without it.
      {EXT4_SUPER_MAGIC, "ext4", true, "ext4"},
      {EXT4_SUPER_MAGIC, "ext3", true, "ext3"},
      {EXT4_SUPER_MAGIC, "", true, "ext4"},
      {XFS_SUPER_MAGIC, "xfs", true, "xfs"},
      {BTRFS_SUPER_MAGIC, "btrfs", true, "btrfs"},
      {TMPFS_MAGIC, "tmpfs", true, "tmpfs"},
      {OVERLAYFS_SUPER_MAGIC, "overlay", true, "overlay"},
      // Network filesystems.
      {NFS_SUPER_MAGIC, "nfs", false, "nfs"},
      {NFS_SUPER_MAGIC, "nfs4", false, "nfs4"},
      {NFS_SUPER_MAGIC, "", false, "nfs"},
      {SMB_SUPER_MAGIC, "smbfs", false, "smbfs"},
      {SMB2_SUPER_MAGIC, "smb3", false, "smb3"},
      {CIFS_SUPER_MAGIC, "cifs", false, "cifs"},
      {CIFS_SUPER_MAGIC, "", false, "cifs"},
      {V9FS_MAGIC, "9p", false, "9p"},
      {CEPH_SUPER_MAGIC, "ceph", false, "ceph"},
      // Any FUSE filesystem: Twinsweep cannot tell who else reaches it.
      {FUSE_SUPER_MAGIC, "fuse.sshfs", false, "fuse.sshfs"},
      {FUSE_SUPER_MAGIC, "fuse.bindfs", false, "fuse.bindfs"},
      {FUSE_SUPER_MAGIC, "fuse.glusterfs", false, "fuse.glusterfs"},
      {FUSE_SUPER_MAGIC, "fuse", false, "fuse"},
      {FUSE_SUPER_MAGIC, "fuseblk", false, "fuseblk"},
      {FUSE_SUPER_MAGIC, "", false, "fuse"},
      // Cluster filesystems.
      {0x01161970, "gfs2", false, "gfs2"},
      {OCFS2_SUPER_MAGIC, "ocfs2", false, "ocfs2"},
      {0x0BD00BD0, "lustre", false, "lustre"},
      // What is not known to be a local disk may be a share.
      {0x12345678, "", false, "a filesystem of type 0x12345678"},
      {0x12345678, "ext4", false, "ext4"},
      // Where the two disagree, the mount table is believed for the name and
      // the filesystem is not taken for a local disk.
      {EXT4_SUPER_MAGIC, "nfs4", false, "nfs4"},
      {TMPFS_MAGIC, "fuse.sshfs", false, "fuse.sshfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.magic) + " " + c.mountType);
    const datafile::Filesystem got = datafile::ClassifyFilesystem(c.magic, c.mountType);
    EXPECT_EQ(got.local, c.local);
    EXPECT_EQ(got.type, c.shown);
  }
}

// A WAL database on a share is refused at open, in a run and in a preview,
// on every retry, with the reason and what to do; nothing is written: no
// journal, no -wal or -shm, no restore file, the file's bytes unchanged.
TEST_F(OnAShare, AWalDatabaseIsRefusedWithNothingWritten) {
  CreateMainDatabaseIn(diskFile_, true);
  ASSERT_EQ(Names(disk_), std::set<std::string>{"CVNdata.MDB"});
  const std::string before = Bytes(diskFile_);
  ASSERT_EQ(before.substr(18, 2), std::string(2, '\2')) << "the database is in WAL mode";

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {{"run", {}}, {"preview", {"--dry-run"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options = options_;
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    // OK tries again and is refused again; Cancel gives up.
    const ProcessResult result = RunProcess(options, "ok\ncancel\n\n");
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(Occurrences(result.out, kOpenPromptLines + "Cannot open " + shareFile_ +
                                          ": it is a database in WAL mode, and its folder is on " + shareType_ + ", "),
              2u)
        << result.out;
    for (const std::string& part : {kWalRefused, std::string("PRAGMA journal_mode=DELETE"),
                                    "Server in the [Data] section of " + SettingsScope::FileFor(config_)})
      EXPECT_EQ(Occurrences(result.out, part), 2u) << part << "\n" << result.out;
    EXPECT_FALSE(Contains(result.err, kShareWarning)) << result.err;
    EXPECT_EQ(Names(disk_), std::set<std::string>{"CVNdata.MDB"}) << "nothing beside the database";
    EXPECT_EQ(Bytes(diskFile_), before) << "the database is unchanged";
    EXPECT_TRUE(Names(state_).empty()) << "no restore file";
  }
  // Once switched to the rollback journal, the same database is repaired.
  TestDatabase(diskFile_).Exec("PRAGMA journal_mode=DELETE");
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(PairingRows(diskFile_).size(), 4u);
}

// A rollback-journal database on a share is repaired as anywhere else, with
// one line on standard error about what colleagues' safety depends on.
TEST_F(OnAShare, ARollbackJournalDatabaseIsRepairedWithOneWarning) {
  CreateMainDatabaseIn(diskFile_, false);
  const ProcessResult result = RunProcess(options_, "\n");
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(PairingRows(diskFile_),
            (std::vector<std::string>{"1|Heidelberg|Gloss|A4|first", "3|Komori|Matt|A3|only",
                                      "5|Heidelberg|gloss|A4|case", "6|Komori|Matt|NULL|no size"}));
  EXPECT_TRUE(Contains(result.out, "Update completed.")) << result.out;
  EXPECT_FALSE(Contains(result.out, kMayBeAShare)) << "not in the summary of a run without dialogs";
  const std::string warning = shareFile_ + " is on " + shareType_ + ", " + kMayBeAShare + ": " + kShareWarning +
                              " between the computers (NFS with locking, SMB with byte-range locks; sshfs passes "
                              "none). A shop with several workstations is safer with the main database on a "
                              "server: set Server in the [Data] section of " +
                              SettingsScope::FileFor(config_) +
                              " to its postgresql:// URI (see On a database server in the README).";
  EXPECT_EQ(result.err, "Twinsweep: " + warning + "\n");
}

// A desktop run has no standard error to read: its summary says it too.
TEST_F(OnAShare, ADesktopRunSaysItInTheSummary) {
  CreateMainDatabaseIn(diskFile_, false);
  struct DesktopBox : ScriptedMessageBox {
    DesktopBox() : ScriptedMessageBox({MsgBoxResult::OK}) {}
    bool IsDesktopDialog() const override { return true; }
  } box;
  SettingsScope settings(config_, nullptr);
  EnvironmentScope state("XDG_STATE_HOME", state_.string());
  EXPECT_EQ(AddRemove::Main(), 0);
  mShared::MainDatabase.reset();
  ASSERT_EQ(box.Boxes().size(), 1u);
  EXPECT_EQ(box.Boxes()[0].text, "Update completed.");
  const std::string& summary = box.Boxes()[0].informative;
  const std::string lastLine = summary.substr(summary.rfind("\r\n") + 2);
  EXPECT_EQ(lastLine.find(shareFile_ + " is on " + shareType_ + ", " + kMayBeAShare + ": " + kShareWarning), 0u)
      << summary;
  EXPECT_TRUE(Contains(summary, "safer with the main database on a server")) << summary;
  EXPECT_EQ(PairingRows(diskFile_).size(), 4u);
}

// On a local disk neither message appears, and a WAL database is repaired
// as a rollback-journal one is.
TEST_F(OnALocalDisk, NeitherMessageAppears) {
  REQUIRE_NO_PROBLEM(problem_);
  for (const bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "WAL" : "rollback journal");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix);
    CreateMainDatabaseIn(file, wal);
    const ProcessResult result = RunProcess(options_, "\n");
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(Contains(result.out, kMayBeAShare)) << result.out;
    EXPECT_EQ(PairingRows(file).size(), 4u);
  }
}
