#include "app/AddRemove.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "app/PassOptions.h"
#include "engine/Engine.h"
#include "platform/Interrupt.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "shared/mShared.h"

namespace AddRemove {

Text DataPath;

namespace {

constexpr const char* kMainDatabaseFile = "\\CVNdata.MDB";
constexpr const char* kDefaultDataPath = "C:\\Program Files\\Corvane";
constexpr const char* kPairingQuery = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

Text OpenFailurePrompt(const Text& description) {
  return Text("** Error opening the main database. **\r\n") +
         "The database cannot be in use by any \r\n"
         "other person or process at this time.\r\n"
         "You may need to shutdown the other \r\n"
         "computers on the network to release\r\n"
         "the main database\r\n" +
         description;
}

/// Equal as stored; a null equals nothing, not even another null.
bool Same(const DbValue& a, const DbValue& b) { return SameValue(a, b); }

/// Where the data folder is set, for advice.
Text PathSettingName() { return "Path in the [Data] section of " + SettingsFilePath("Corvane"); }

/// How to move the main database to a server, for advice.
Text ServerAdvice() {
  return "set Server in the [Data] section of " + SettingsFilePath("Corvane") +
         " to its postgresql:// URI (see On a database server in the README).";
}

/// Where the server is set, for advice.
Text ServerSettingName() { return "Server in the [Data] section of " + SettingsFilePath("Corvane"); }

/// The longest wait for each answer of the server that ServerAnswerSeconds
/// in the [Data] section asks for; empty when it is not set. A value that is
/// not a whole number of seconds from 1 to a day is refused.
std::optional<std::chrono::seconds> ServerAnswerSetting() {
  constexpr std::int64_t kMostSeconds = 24 * 60 * 60;
  const Text value = GetSetting("Corvane", "Data", "ServerAnswerSeconds", "");
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, seconds);
  if (error != std::errc() || stop != end || seconds < 1 || seconds > kMostSeconds)
    throw Failure(FailureKind::SettingsMalformed,
                  "ServerAnswerSeconds in the [Data] section of " + SettingsFilePath("Corvane") + " is \"" + value +
                      "\", not a whole number of seconds from 1 to " + std::to_string(kMostSeconds) +
                      ". Correct it, or remove it to wait as long as Twinsweep does without it.");
  return std::chrono::seconds(seconds);
}

/// The advice that goes with a failure to open the main database, where the
/// data folder or server setting is the likely cause, or the suite's table
/// is not as the suite keeps it; empty otherwise.
Text SettingAdvice(FailureKind kind) {
  const Text toTheFolder = PathSettingName() + " to the folder on this computer that holds the main database.";
  const Text setIt = "Set " + toTheFolder;
  switch (kind) {
    case FailureKind::WindowsDrivePath:
    case FailureKind::FolderMissing:
    case FailureKind::FileIsAFolder:
    case FailureKind::PathTooLong: return setIt;
    case FailureKind::WindowsNetworkPath:
      return "Mount the share on this computer, then set " + PathSettingName() +
             " to the folder of the mounted share that holds the main database.";
    case FailureKind::FolderIsAFile:
      return PathSettingName() + " must name the folder that holds CVNdata.MDB, not a file. " + setIt;
    case FailureKind::FileMissing: return "Check that the main database is in that folder, or set " + toTheFolder;
    case FailureKind::ServerSettingInvalid:
      return "Set " + ServerSettingName() + " to a postgresql:// URI, or remove it to use the file under Path.";
    case FailureKind::ServerTableMissing:
      return "Check that " + ServerSettingName() +
             " names the suite's database, or ask the administrator to move the table there.";
    case FailureKind::ServerTableNotATable:
      return "Set " + ServerSettingName() +
             " to the database that holds the table itself, or ask the administrator which table it shows; a "
             "view cannot be repaired through.";
    case FailureKind::ServerTableWithoutRowIdentity:
      return "Ask the administrator to make the suite's ID column, of integers, the table's primary key "
             "(ALTER TABLE ... ADD PRIMARY KEY (\"ID\")).";
    case FailureKind::ServerReadOnly:
      return "Set " + ServerSettingName() +
             " to name the primary, the server that takes writes, or list the primary and its standbys with "
             "target_session_attrs=read-write (postgresql://db1,db2/corvane?target_session_attrs=read-write), so "
             "that the one that takes writes is used; a database made read-only on the primary is for its "
             "administrator to open to writes. The preview (--dry-run) may read a standby.";
    case FailureKind::ServerStatementPooling:
      return "Ask the pooler's administrator to set pool_mode = transaction (or session) for this database, or "
             "set " +
             ServerSettingName() + " to the server itself.";
    case FailureKind::ServerBalancedReads:
      return "Ask pgpool-II's administrator to change what is said and reload it, or set " + ServerSettingName() +
             " to the primary itself; then press OK. The preview (--dry-run) may run through pgpool-II as it is.";
    case FailureKind::WalDatabaseOnShare: return "Or move the main database to a server: " + ServerAdvice();
    case FailureKind::JetDatabase:
      return "That is the suite's old format, which this program cannot open: convert it to an SQLite 3 database. "
             "Debian's package mdbtools reads it (mdb-schema and mdb-export give its tables as SQL for sqlite3); the "
             "section Setting of the README, or 'man twinsweep', shows the commands.";
    case FailureKind::NotAnSqliteFile:
      return "Check that " + PathSettingName() + " names the right folder, or restore the main database from a backup.";
    default: return "";
  }
}

/// The cursor over the pairings of the main database. A table that is not
/// there gets the advice that goes with it.
std::shared_ptr<Recordset> OpenPairings(const RecordsetOptions& options = {}) {
  try {
    return mShared::MainDatabase->OpenRecordset(kPairingQuery, options);
  } catch (const Failure& failure) {
    if (failure.Kind() != FailureKind::TableMissing) throw;
    throw Failure(failure.Kind(), failure.Description() + " Check that the data folder holds the right main database.");
  }
}

/// Shows the outcome of the repair, with `details` beside it. The update stands
/// whatever becomes of its message: when the message cannot be shown
/// (standard output closed or full, say), standard error says what the
/// outcome was.
void TellOutcome(const Text& outcome, const Text& details = Text()) {
  try {
    if (details.empty()) {
      MsgBox(outcome, MsgBoxButtons::OK);
    } else {
      MsgBox(outcome, MsgBoxButtons::OK, details);
    }
  } catch (const Failure& failure) {
    if (failure.Kind() != FailureKind::MessageBoxFailed) throw;
    std::cerr << AppTitle << ": " << outcome << " (This message could not be shown where it belongs, so it is written "
              << "here. " << failure.Description() << ")\n"
              << std::flush;
  }
}

/// `text` kept to one field of one line: a backslash, a tab, a line break
/// or another control character is written as a backslash escape.
Text OnOneLine(const Text& text) {
  Text line;
  for (char c : text) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          line += "\\x" + HexOf(Text(1, c), HexCase::Lower);
        } else {
          line += c;
        }
    }
  }
  return line;
}

/// "1 repeat", "2 repeats".
Text Counted(std::int64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

int Main() {
  if (!OpenMainDatabase()) {
    TellOutcome("Update NOT completed.");
    mShared::MainDatabase.reset();
    return 1;
  }
  // On something that may be a share, whoever runs the repair should know
  // what colleagues' safety depends on; a repair started from the desktop has no standard error
  // to read, so its summary says it too.
  Text shareCaveat = mShared::MainDatabase->ShareCaveat();
  if (!shareCaveat.empty()) {
    shareCaveat += " A shop with several workstations is safer with the main database on a server: " + ServerAdvice();
    std::cerr << AppTitle << ": " << shareCaveat << '\n' << std::flush;
  }
  const PassResult pass = PurgeRepeatedPairings();
  const CursorCounts& counts = pass.counts;
  if (counts.leftReferenced > 0) {
    // Whoever looks after the database should know why repeats are left.
    Text tables;
    for (const auto& [table, kept] : counts.leftReferencedBy) tables += (tables.empty() ? "" : ", ") + table;
    std::cerr << AppTitle << ": " << Counted(counts.leftReferenced, "repeat")
              << " left because rows of other tables refer to them (" << tables
              << "). Point those rows at the row each repeats, then run the program again to delete them.\n"
              << std::flush;
  }
  TellOutcome("Update completed.",
              Summary(counts, pass.restoreFile.string(), MsgBoxShowsDialogs() ? shareCaveat : Text()));
  mShared::MainDatabase.reset();
  return 0;
}

int Preview(std::ostream& out) {
  OpenOptions forReading;
  forReading.readOnly = true;
  if (!OpenMainDatabase(forReading)) {
    mShared::MainDatabase.reset();
    std::cerr << AppTitle << ": no preview was made: the main database could not be opened. "
              << "Run the preview again once it can be opened.\n"
              << std::flush;
    return 1;
  }
  out << "Repeats that a run would delete from " << mShared::MainDatabase->Name()
      << " (row identity, press, paper, size):\n";
  const std::int64_t count = ListRepeatedPairings(out);
  // A trigger that may keep rows makes a repair delete fewer than listed.
  const Text note = mShared::MainDatabase->DeletionNote("rPaper2Press");
  mShared::MainDatabase.reset();
  out << Counted(count, "repeat") << " would be deleted. Nothing was changed.\n";
  if (!note.empty()) out << note << '\n';
  out << std::flush;
  return 0;
}

bool OpenMainDatabase(const OpenOptions& asked) {
  // The setting is read again before each retry: the prompt may have sent
  // the user to mend it. A settings file that cannot be read ends the program at
  // the start; on a retry it is shown in the prompt, to be mended too.
  DataPath = GetSetting("Corvane", "Data", "Path", kDefaultDataPath);
  Text server = GetSetting("Corvane", "Data", "Server", "");
  for (bool retry = false;; retry = true) {
    Text description;
    try {
      if (retry) DataPath = GetSetting("Corvane", "Data", "Path", kDefaultDataPath);
      if (retry) server = GetSetting("Corvane", "Data", "Server", "");
      // A server named in the setting holds the main database instead of the file.
      OpenOptions options = asked;
      options.table = "rPaper2Press";
      if (!server.empty()) options.answerBound = ServerAnswerSetting();
      mShared::MainDatabase = server.empty() ? DBEngine().OpenDatabase(DataPath + kMainDatabaseFile, options)
                                             : ServerEngine().OpenDatabase(server, options);
      return true;
    } catch (const Failure& failure) {
      description = failure.Description();
      if (const Text advice = SettingAdvice(failure.Kind()); !advice.empty()) description += " " + advice;
    } catch (const std::exception& failure) {
      description = failure.what();
    }
    if (MsgBox(OpenFailurePrompt(description), MsgBoxButtons::OKCancel) != MsgBoxResult::OK) return false;
  }
}

void WalkRepeats(Recordset& pairings, const std::function<void()>& onRepeat) {
  // The three names are looked up once, not on every row.
  const int paperNameField = pairings.FieldNumber("PaperName");
  const int pressNameField = pairings.FieldNumber("PressName");
  const int paperSizeField = pairings.FieldNumber("PaperSize");
  while (!pairings.Eof()) {
    StopIfInterrupted();
    // The row that opens a run. A null in it makes a run that nothing repeats.
    const DbValue paperName = pairings.Fields(paperNameField).Value;
    const DbValue pressName = pairings.Fields(pressNameField).Value;
    const DbValue paperSize = pairings.Fields(paperSizeField).Value;
    pairings.MoveNext();
    while (!pairings.Eof()) {
      StopIfInterrupted();
      const DbValue rowPaperName = pairings.Fields(paperNameField).Value;
      const DbValue rowPressName = pairings.Fields(pressNameField).Value;
      const DbValue rowPaperSize = pairings.Fields(paperSizeField).Value;
      const bool samePaperName = Same(rowPaperName, paperName);
      const bool samePressName = Same(rowPressName, pressName);
      const bool samePaperSize = Same(rowPaperSize, paperSize);
      if (!(samePaperName && samePressName && samePaperSize)) break;  // this row opens the next run
      onRepeat();
      pairings.MoveNext();
    }
  }
}

PassResult PurgeRepeatedPairings() {
  // Ctrl-C, SIGTERM or SIGHUP stops the pass between two rows, or between
  // two transactions while the deletions are applied, as a failure; Ctrl-Z
  // suspends it there.
  CatchInterrupts interrupts;
  // Progress, and the restore file that gets each row before its deletion
  // is committed.
  PassOptions options(mShared::MainDatabase->Restore(), "rPaper2Press");
  auto pairings = OpenPairings(options.ForCursor());
  try {
    WalkRepeats(*pairings, [&] { pairings->Delete(); });
  } catch (const Failure& failure) {
    // A server that stopped answering, or a connection lost: the restore
    // file goes with what happened.
    const auto* advised = dynamic_cast<const AdvisedFailure*>(&failure);
    const bool serverLost =
        failure.Kind() == FailureKind::ServerNoAnswer || failure.Kind() == FailureKind::ServerConnectionLost;
    if (advised && serverLost && !options.RestoreFilePath().empty())
      throw advised->Adding("The restore file of this run is " + options.RestoreFilePath().string() + ".");
    if (failure.Kind() != FailureKind::Interrupted && failure.Kind() != FailureKind::Cancelled) throw;
    throw Failure(failure.Kind(), failure.Description() + " Repeated rows deleted in this run: " +
                                      std::to_string(pairings->Counts().deleted) + ".");
  }
  const CursorCounts counts = pairings->Counts();
  pairings.reset();  // the restore file is named once the cursor is done with it
  return {counts, options.RestoreFilePath()};
}

std::int64_t ListRepeatedPairings(std::ostream& out) {
  auto pairings = OpenPairings();
  std::int64_t count = 0;
  const int pressName = pairings->FieldNumber("PressName");
  const int paperName = pairings->FieldNumber("PaperName");
  const int paperSize = pairings->FieldNumber("PaperSize");
  WalkRepeats(*pairings, [&] {
    out << OnOneLine(DescribeValue(pairings->RowIdentity())) << '\t'
        << OnOneLine(DescribeValue(pairings->Fields(pressName).Value)) << '\t'
        << OnOneLine(DescribeValue(pairings->Fields(paperName).Value)) << '\t'
        << OnOneLine(DescribeValue(pairings->Fields(paperSize).Value)) << '\n';
    ++count;
  });
  return count;
}

Text Summary(const CursorCounts& counts, const Text& restoreFile, const Text& note) {
  Text summary =
      "Rows read: " + std::to_string(counts.rowsRead) + "\r\nRepeats deleted: " + std::to_string(counts.deleted) +
      "\r\nLeft because another program changed or deleted them first: " + std::to_string(counts.leftChanged) +
      "\r\nLeft by the database (a trigger did not delete them): " + std::to_string(counts.leftByDatabase) +
      "\r\nLeft because rows of other tables refer to them: " + std::to_string(counts.leftReferenced);
  if (!counts.leftReferencedBy.empty()) {
    Text tables;
    for (const auto& [table, kept] : counts.leftReferencedBy)
      tables += (tables.empty() ? "" : ", ") + table + ": " + std::to_string(kept);
    summary += " (" + tables + ")";
  }
  if (!restoreFile.empty()) summary += "\r\nRestore file: " + restoreFile;
  if (!note.empty()) summary += "\r\n" + note;
  return summary;
}

}  // namespace AddRemove
