/*
 * Gives the duplicate pass's cursor an interrupt check between rows, progress labelled by phase
 * when a display exists, and this object's restore file as its journal.
 */
#include "app/PassOptions.h"

#include "platform/Interrupt.h"

// The run start, taken here, dates the restore file's name.
PassOptions::PassOptions(std::shared_ptr<const RestoreDialect> dialect, const Text& table)
    : table_(table),
      restore_(std::move(dialect), RestoreFile::DefaultFolder(), std::chrono::system_clock::now()),
      display_(MakeProgressDisplay()) {}

RecordsetOptions PassOptions::ForCursor() {
  RecordsetOptions options;
  options.checkpoint = [] { StopIfInterrupted(); };
  if (display_) {
    options.progress = [this](const CursorProgress& progress) {
      display_->Show(Label(progress, table_), progress.fraction);
    };
  }
  options.journal = &restore_;
  return options;
}

Text PassOptions::Label(const CursorProgress& progress, const Text& table) {
  switch (progress.phase) {
    case CursorProgress::Phase::Reading: return "Reading " + table;
    case CursorProgress::Phase::Sorting: return "Sorting";
    case CursorProgress::Phase::Walking: return "Finding repeats";
    case CursorProgress::Phase::Deleting: return "Deleting";
  }
  // Reached only for a phase value outside the four cases.
  return "Working";
}
