#include "engine/sqlite/SqliteEngine.h"

#include <signal.h>
#include <sqlite3.h>

#include "engine/sqlite/DataFile.h"
#include "engine/sqlite/Filesystem.h"
#include "engine/sqlite/GuardedDelete.h"
#include "engine/sqlite/SqliteHandles.h"
#include "engine/sqlite/SqliteRecordset.h"
#include "engine/sqlite/SqliteRestore.h"
#include "shared/StopSignals.h"

namespace sqlite {

namespace {

/// Holds back the signals that stop or suspend the program for its life:
/// one that comes meanwhile takes effect when it ends, so that the program
/// is never stopped with a transaction open before the pass catches them.
class HoldStopSignals {
 public:
  HoldStopSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kStopSignals) sigaddset(&held, signal);
    sigaddset(&held, kSuspendSignal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~HoldStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HoldStopSignals(const HoldStopSignals&) = delete;
  HoldStopSignals& operator=(const HoldStopSignals&) = delete;

 private:
  sigset_t previous_;
};

/// Turns a failure of the first read or write into plain words about `path`.
[[noreturn]] void Explain(const Failure& failure, const Text& fullPath, const Text& fullFolder, int busyTimeoutMs) {
  const int code = static_cast<int>(failure.EngineCode());
  const Text path = ShownPath(fullPath);
  const Text folder = ShownPath(fullFolder);
  switch (PrimaryCode(code)) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw SqliteFailure(
          code, "Cannot open " + path + ": the database is locked by another program or person (waited " +
                    SecondsText(std::chrono::milliseconds(busyTimeoutMs)) + "). Try again when they have finished.");
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      throw SqliteFailure(code, "Cannot open " + path +
                                    ": the file is damaged or not a database. "
                                    "Restore it from a backup.");
    case SQLITE_READONLY:
      if (code == SQLITE_READONLY_DIRECTORY)
        throw SqliteFailure(code,
                            "Cannot open " + path + " for writing: its folder " + folder +
                                " is read-only, so changes cannot be journaled. Ask for write access to the folder.");
      throw SqliteFailure(code, "Cannot open " + path +
                                    " for writing: the file is read-only. "
                                    "Ask for write access to the file and its folder.");
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      throw SqliteFailure(code, "Cannot open " + path + " for writing: the database's journal cannot be created in " +
                                    folder + ". Ask for write access to the folder.");
    default: throw failure;
  }
}

/// Refuses a database in WAL mode on something that may be a share: its
/// index lives in shared memory, which no share shares between computers.
/// Returns what colleagues' safety depends on when the database may be on a
/// share, or empty on a local disk. Reads the file's header and nothing
/// else, so that a refused file is left exactly as it was.
Text CheckShare(const Text& fullPath) {
  const datafile::Filesystem holder = datafile::FilesystemHolding(fullPath);
  if (holder.local) return Text();
  const Text path = ShownPath(fullPath);
  if (datafile::InWalMode(fullPath))
    throw Failure(FailureKind::WalDatabaseOnShare,
                  "Cannot open " + path + ": it is a database in WAL mode, and its folder is on " + holder.type +
                      ", which may be a share: a WAL database cannot be shared between computers through a share. "
                      "While no program uses it, switch it to the rollback journal with PRAGMA journal_mode=DELETE "
                      "in the sqlite3 shell.");
  return path + " is on " + holder.type +
         ", which may be a share: colleagues are safe only while the share passes byte-range locks between the "
         "computers (NFS with locking, SMB with byte-range locks; sshfs passes none).";
}

}  // namespace

SqliteEngine::SqliteEngine() {
  const int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) throw SqliteFailure(rc, Text("The SQLite library cannot start: ") + sqlite3_errstr(rc) + ".");
}

std::shared_ptr<Database> SqliteEngine::OpenDatabase(const Text& name, const OpenOptions& options) {
  const bool readOnly = options.readOnly;
  const Text path = datafile::LocalPath(name);
  datafile::CheckDatabaseFile(path);
  const Text shareCaveat = CheckShare(path);

  auto connection = std::make_shared<Connection>(
      path, (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX);
  connection->SetBusyTimeout(busyTimeoutMs_);
  // Cursors keep their copies of a table's keys in temporary storage: on
  // disk, so that memory does not grow with the table, sorted with a helper
  // thread where the machine has cores to spare.
  connection->Exec("PRAGMA temp_store = FILE", "Cannot open " + path);
  connection->Exec("PRAGMA threads = 2", "Cannot open " + path);
  try {
    // SQLite opens a file it may not write read-only, without a word.
    if (!readOnly && sqlite3_db_readonly(connection->Handle(), "main") == 1) throw SqliteFailure(SQLITE_READONLY, "");
    // SQLite reads nothing until it must: read the schema now to prove the
    // file is a readable database.
    connection->Exec("SELECT count(*) FROM sqlite_schema", "Cannot read " + path);
    if (!readOnly) {
      // And prove that it can be written: take the write lock and journal a
      // change of page 1 that is rolled back at once (before a Ctrl-C that
      // comes meanwhile ends the program, which would leave the journal).
      HoldStopSignals untilRolledBack;
      sqlite::Transaction proof(*connection, "Cannot write to " + path);  // never committed
      std::int64_t current = 0;
      {
        sqlite::Statement version(*connection, "PRAGMA user_version", "Cannot read " + path);
        sqlite::ResetOnExit reset(version);
        version.Step();
        current = version.ColumnInt64(0);
      }
      connection->Exec("PRAGMA user_version = " + std::to_string(current), "Cannot write to " + path);
    }
  } catch (const Failure& failure) {
    Explain(failure, path, datafile::FolderOf(path), busyTimeoutMs_);
  }
  return std::make_shared<SqliteDatabase>(std::move(connection), path, shareCaveat);
}

SqliteDatabase::SqliteDatabase(std::shared_ptr<Connection> connection, Text path, Text shareCaveat)
    : connection_(std::move(connection)), path_(std::move(path)), shareCaveat_(std::move(shareCaveat)) {}

Text SqliteDatabase::DeletionNote(const Text& table) {
  const std::vector<Text> triggers = sqlite::TriggersThatMayKeep(*connection_, table);
  if (triggers.empty()) return Text();
  return "The table " + table +
         " has DELETE triggers that may keep a row a run deletes (RAISE(IGNORE)): " + Joined(triggers, ", ") +
         ". A run counts the rows they keep apart, as left by the database.";
}

std::shared_ptr<const RestoreDialect> SqliteDatabase::Restore() const { return std::make_shared<SqliteRestore>(path_); }

std::shared_ptr<Recordset> SqliteDatabase::OpenRecordset(const Text& sql, const RecordsetOptions& options) {
  return std::make_shared<SqliteRecordset>(connection_, sql, options);
}

}  // namespace sqlite

Engine& DBEngine() {
  // A throwing constructor leaves the object uncreated; the next call retries.
  static sqlite::SqliteEngine engine;
  return engine;
}
