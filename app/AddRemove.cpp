#include "app/AddRemove.h"

#include <exception>
#include <iostream>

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

/// Where the data folder is set, for advice.
Text SettingPlace() { return "Path in the [Data] section of " + SettingsFilePath("Corvane"); }

/// The advice that goes with a failure to open the main database, where the
/// data folder setting is the likely cause; empty otherwise.
Text SettingAdvice(long number) {
  const Text toTheFolder = SettingPlace() + " to the folder on this computer that holds the main database.";
  const Text setIt = "Set " + toTheFolder;
  switch (number) {
    case FailureNumber::WindowsDrivePath:
    case FailureNumber::FolderMissing:
    case FailureNumber::FileIsAFolder:
    case FailureNumber::PathTooLong:
      return setIt;
    case FailureNumber::WindowsNetworkPath:
      return "Mount the share on this computer, then set " + SettingPlace() +
             " to the folder of the mounted share that holds the main database.";
    case FailureNumber::FolderIsAFile:
      return SettingPlace() + " must name the folder that holds CVNdata.MDB, not a file. " + setIt;
    case FailureNumber::FileMissing:
      return "Check that the main database is in that folder, or set " + toTheFolder;
    case FailureNumber::NotAnSqliteFile:
      return "Check that " + SettingPlace() + " names the right folder, or restore the main database from a backup.";
    default:
      return "";
  }
}

/// Shows the outcome of the run. The update stands whatever becomes of its
/// message: when the message cannot be shown (standard output closed or
/// full, say), standard error says what the outcome was.
void TellOutcome(const Text& outcome) {
  try {
    MsgBox(outcome, MsgBoxButtons::OK);
  } catch (const Failure& failure) {
    if (failure.Number() != FailureNumber::MessageBoxFailed) throw;
    std::cerr << AppTitle << ": " << outcome << " (This message could not be shown where it belongs, so it is written "
              << "here. " << failure.Description() << ")\n"
              << std::flush;
  }
}

/// A null equals nothing, not even another null.
bool Same(const NullableText& a, const NullableText& b) { return a && b && *a == *b; }

}  // namespace

int Main() {
  if (!OpenMainDatabase()) {
    TellOutcome("Update NOT completed.");
    mShared::MainDatabase.reset();
    return 1;
  }
  PurgeRepeatedPairings();
  TellOutcome("Update completed.");
  mShared::MainDatabase.reset();
  return 0;
}

bool OpenMainDatabase() {
  // The setting is read again before each retry: the prompt may have sent
  // the user to mend it. A settings file that cannot be read ends the run at
  // the start; on a retry it is shown in the prompt, to be mended too.
  DataPath = GetSetting("Corvane", "Data", "Path", kDefaultDataPath);
  for (bool retry = false;; retry = true) {
    Text description;
    try {
      if (retry) DataPath = GetSetting("Corvane", "Data", "Path", kDefaultDataPath);
      mShared::MainDatabase = DBEngine().OpenDatabase(DataPath + kMainDatabaseFile, false, false);
      return true;
    } catch (const Failure& failure) {
      description = failure.Description();
      if (const Text advice = SettingAdvice(failure.Number()); !advice.empty()) description += " " + advice;
    } catch (const std::exception& failure) {
      description = failure.what();
    }
    if (MsgBox(OpenFailurePrompt(description), MsgBoxButtons::OKCancel) != MsgBoxResult::OK) return false;
  }
}

void PurgeRepeatedPairings() {
  // Ctrl-C or SIGTERM stops the pass between two rows, as a failure: the
  // cursor commits what was deleted as the failure leaves.
  CatchInterrupts interrupts;
  auto pairings = mShared::MainDatabase->OpenRecordset(kPairingQuery);
  while (!pairings->Eof()) {
    StopIfInterrupted();
    // The row that opens a run. A null in it makes a run that nothing repeats.
    const NullableText paperName = pairings->Fields("PaperName").Value;
    const NullableText pressName = pairings->Fields("PressName").Value;
    const NullableText paperSize = pairings->Fields("PaperSize").Value;
    pairings->MoveNext();
    while (!pairings->Eof()) {
      StopIfInterrupted();
      const NullableText rowPaperName = pairings->Fields("PaperName").Value;
      const NullableText rowPressName = pairings->Fields("PressName").Value;
      const NullableText rowPaperSize = pairings->Fields("PaperSize").Value;
      const bool samePaperName = Same(rowPaperName, paperName);
      const bool samePressName = Same(rowPressName, pressName);
      const bool samePaperSize = Same(rowPaperSize, paperSize);
      if (!(samePaperName && samePressName && samePaperSize)) break;  // this row opens the next run
      pairings->Delete();
      pairings->MoveNext();
    }
  }
}

}  // namespace AddRemove
