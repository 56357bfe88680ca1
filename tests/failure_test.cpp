// Failures as whoever catches one sees them: the kind it acts on, and the
// number a user is shown ("Error N"), which stays what it has always been.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/Engine.h"
#include "engine/sqlite/SqliteEngine.h"
#include "platform/Interrupt.h"
#include "platform/Settings.h"
#include "shared/Failure.h"
#include "tests/support/Expect.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr const char* kPairings = "Select * From rPaper2Press Order By PressName, PaperName, PaperSize";

/// A temporary folder with a settings home and the place of a main database.
struct Place {
  TempDir dir;
  std::string file = dir / "CVNdata.MDB";
};

}  // namespace

TEST(Failure, KeepsTheNumberShownForEachKindAndEachOrigin) {
  struct Case {
    const char* name;
    std::function<void(const Place&)> fail;
    FailureKind kind;
    long shown;  // as a user has always been shown it
  } cases[] = {
      // The program's own services.
      {"a settings file that is not valid",
       [](const Place& at) {
         SettingsScope settings(at.dir.Path() / "config", "[Data\nPath=/x\n");
         GetSetting("Corvane", "Data", "Path", "");
       },
       FailureKind::SettingsMalformed, 1002},
      {"Cancel pressed on the progress",
       [](const Place&) {
         CatchInterrupts catching;
         RequestStopByCancel();
         StopIfInterrupted();
       },
       FailureKind::Cancelled, 1014},
      // The file engine's own findings.
      {"a missing folder", [](const Place& at) { DBEngine().OpenDatabase(at.dir / "nowhere/CVNdata.MDB"); },
       FailureKind::FolderMissing, 1007},
      {"a file that is not a database",
       [](const Place& at) {
         WriteFile(at.file, "Not a database, but long enough to hold a header.\n");
         DBEngine().OpenDatabase(at.file);
       },
       FailureKind::NotAnSqliteFile, 1012},
      {"a missing table",
       [](const Place& at) {
         TestDatabase(at.file).Exec("CREATE TABLE other (ID INTEGER PRIMARY KEY)");
         DBEngine().OpenDatabase(at.file)->OpenRecordset(kPairings);
       },
       FailureKind::TableMissing, 1024},
      {"a query over a view",
       [](const Place& at) {
         TestDatabase(at.file).Exec(std::string(kPairingsTable) +
                                    "; CREATE VIEW pairings AS SELECT * FROM rPaper2Press");
         DBEngine().OpenDatabase(at.file)->OpenRecordset("SELECT * FROM pairings");
       },
       FailureKind::QueryNotUpdatable, 1},
      {"a query over a join",
       [](const Place& at) {
         CreateMainDatabase(at.file, {});
         DBEngine().OpenDatabase(at.file)->OpenRecordset("SELECT * FROM rPaper2Press a JOIN rPaper2Press b USING (ID)");
       },
       FailureKind::QueryNotUpdatable, 1},
      {"a column the query does not have",
       [](const Place& at) {
         CreateMainDatabase(at.file, {"'A', 'p', '1', 'n'"});
         DBEngine().OpenDatabase(at.file)->OpenRecordset(kPairings)->FieldNumber("NoSuchColumn");
       },
       FailureKind::NoSuchField, 2102},
      {"a cursor past its last row",
       [](const Place& at) {
         CreateMainDatabase(at.file, {});
         DBEngine().OpenDatabase(at.file)->OpenRecordset(kPairings)->MoveNext();
       },
       FailureKind::NoCurrentRow, 2101},
      // SQLite's failures: the number shown is SQLite's (extended) result code.
      {"an empty file",
       [](const Place& at) {
         WriteFile(at.file, "");
         DBEngine().OpenDatabase(at.file);
       },
       FailureKind::Engine, 26},  // SQLITE_NOTADB
      {"a database another program holds locked",
       [](const Place& at) {
         CreateMainDatabase(at.file, {});
         TestDatabase colleague(at.file);
         colleague.Exec("BEGIN EXCLUSIVE");
         sqlite::SqliteEngine engine;
         engine.SetBusyTimeout(50);
         engine.OpenDatabase(at.file);
       },
       FailureKind::EngineBusy, 5},  // SQLITE_BUSY
      {"a deletion a trigger refuses",
       [](const Place& at) {
         CreateMainDatabase(at.file, {"'A', 'p', '1', 'kept'", "'A', 'p', '1', 'protected'"});
         TestDatabase(at.file).Exec(
             "CREATE TRIGGER keep BEFORE DELETE ON rPaper2Press WHEN old.Note = 'protected' "
             "BEGIN SELECT RAISE(ABORT, 'this pairing is protected'); END");
         auto rs = DBEngine().OpenDatabase(at.file)->OpenRecordset(kPairings);
         rs->MoveNext();
         rs->Delete();
         rs->MoveNext();  // the end: the deletion is applied
       },
       FailureKind::EngineConstraint, 1811},  // SQLITE_CONSTRAINT_TRIGGER
      // The server engine's, where no server is needed to meet them.
      {"a server URI that carries a password",
       [](const Place&) {
         ServerEngine().OpenDatabase("postgresql://clerk:secret@localhost/corvane", {.table = "rPaper2Press"});
       },
       FailureKind::ServerSettingInvalid, 1015},
      {"a server that is not there",
       [](const Place& at) {
         ServerEngine().OpenDatabase("postgresql:///corvane?host=" + (at.dir / "no-server"), {.table = "rPaper2Press"});
       },
       FailureKind::ServerUnreachable, 1016},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Place at;
    SettingsScope settings(at.dir.Path() / "config", nullptr);
    long engineCode = -1;
    const Caught caught = CaughtFailure([&] {
      try {
        c.fail(at);
      } catch (const Failure& failure) {
        engineCode = failure.EngineCode();
        throw;
      }
    });
    EXPECT_EQ(caught.kind, c.kind) << caught.description;
    EXPECT_EQ(caught.number, c.shown) << caught.description;
    // The database library's code goes beside its failures, and with them only.
    EXPECT_EQ(engineCode, IsEngineKind(c.kind) ? c.shown : 0) << caught.description;
  }
}
