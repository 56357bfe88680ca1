#include "app/AddRemove.h"

#include <exception>

#include "app/PassOptions.h"
#include "engine/DataFile.h"
#include "engine/Engine.h"
#include "platform/Interrupt.h"
#include "platform/MessageBox.h"
#include "platform/Settings.h"
#include "shared/mShared.h"

namespace AddRemove {

Text DataPath;
std::filesystem::path RestoreFilePath;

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

}  // namespace

int Main() {
  if (!OpenMainDatabase()) {
    MsgBox("Update NOT completed.", MsgBoxButtons::OK);
    mShared::MainDatabase.reset();
    return 1;
  }
  PurgeRepeatedPairings();
  MsgBox("Update completed.", MsgBoxButtons::OK);
  mShared::MainDatabase.reset();
  return 0;
}

bool OpenMainDatabase() {
  DataPath = GetSetting("Corvane", "Data", "Path", kDefaultDataPath);
  for (;;) {
    Text description;
    try {
      mShared::MainDatabase = DBEngine().OpenDatabase(DataPath + kMainDatabaseFile, false, false);
      return true;
    } catch (const Failure& failure) {
      description = failure.Description();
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
  // Progress, and the restore file that gets each row before its deletion
  // is committed.
  PassOptions options(datafile::LocalPath(DataPath + kMainDatabaseFile), "rPaper2Press");
  struct KeepPath {
    PassOptions& options;
    ~KeepPath() { RestoreFilePath = options.RestoreFilePath(); }
  } keepPath{options};
  auto pairings = mShared::MainDatabase->OpenRecordset(kPairingQuery, options.ForCursor());
  while (!pairings->Eof()) {
    StopIfInterrupted();
    // The row that opens a run. A null in it makes a run that nothing repeats.
    const DbValue paperName = pairings->Fields("PaperName").Value;
    const DbValue pressName = pairings->Fields("PressName").Value;
    const DbValue paperSize = pairings->Fields("PaperSize").Value;
    pairings->MoveNext();
    while (!pairings->Eof()) {
      StopIfInterrupted();
      const DbValue rowPaperName = pairings->Fields("PaperName").Value;
      const DbValue rowPressName = pairings->Fields("PressName").Value;
      const DbValue rowPaperSize = pairings->Fields("PaperSize").Value;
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
