#include "app/AddRemove.h"

#include <exception>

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


/// The pass's walk: deletes every row that repeats the row opening its run.
void WalkAndDelete(Recordset& pairings) {
  while (!pairings.Eof()) {
    StopIfInterrupted();
    // The row that opens a run. A null in it makes a run that nothing repeats.
    const DbValue paperName = pairings.Fields("PaperName").Value;
    const DbValue pressName = pairings.Fields("PressName").Value;
    const DbValue paperSize = pairings.Fields("PaperSize").Value;
    pairings.MoveNext();
    while (!pairings.Eof()) {
      StopIfInterrupted();
      const DbValue rowPaperName = pairings.Fields("PaperName").Value;
      const DbValue rowPressName = pairings.Fields("PressName").Value;
      const DbValue rowPaperSize = pairings.Fields("PaperSize").Value;
      const bool samePaperName = Same(rowPaperName, paperName);
      const bool samePressName = Same(rowPressName, pressName);
      const bool samePaperSize = Same(rowPaperSize, paperSize);
      if (!(samePaperName && samePressName && samePaperSize)) break;  // this row opens the next run
      pairings.Delete();
      pairings.MoveNext();
    }
  }
}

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
  // Ctrl-C, SIGTERM or SIGHUP stops the pass between two rows, or between
  // two transactions while the deletions are applied, as a failure; Ctrl-Z
  // suspends it there.
  CatchInterrupts interrupts;
  RecordsetOptions options;
  options.checkpoint = [] { StopIfInterrupted(); };
  auto pairings = mShared::MainDatabase->OpenRecordset(kPairingQuery, options);
  try {
    WalkAndDelete(*pairings);
  } catch (const Failure& failure) {
    if (failure.Number() != FailureNumber::Interrupted) throw;
    throw Failure(failure.Number(), failure.Description() + " Repeated rows deleted in this run: " +
                                        std::to_string(pairings->Counts().deleted) + ".");
  }
}

}  // namespace AddRemove
