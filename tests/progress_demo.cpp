// Drives the pass's progress as the engine would, from commands read on a
// named pipe (its path the only argument), one a line: "Reading 0.42",
// "Sorting -1", "Deleting 0.73", ... or "end". The current state is reported
// again every 20 ms, as a working cursor would, until the next command, and
// the cursor's checkpoint is passed as often: a Cancel (or Ctrl-C) ends the
// demo with "stopped" and the failure on standard output, status 2.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "app/PassOptions.h"
#include "engine/sqlite/SqliteRestore.h"
#include "platform/DefaultMessageBox.h"
#include "platform/Interrupt.h"
#include "shared/Failure.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: progress_demo FIFO\n";
    return 64;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    std::cerr << "cannot open " << argv[1] << '\n';
    return 1;
  }
  const std::map<std::string, CursorProgress::Phase> phases = {{"Reading", CursorProgress::Phase::Reading},
                                                               {"Sorting", CursorProgress::Phase::Sorting},
                                                               {"Walking", CursorProgress::Phase::Walking},
                                                               {"Deleting", CursorProgress::Phase::Deleting}};
  int status = 0;
  try {
    CatchInterrupts interrupts;
    {
      PassOptions options(std::make_shared<sqlite::SqliteRestore>("/nowhere/CVNdata.MDB"), "rPaper2Press");
      const RecordsetOptions cursor = options.ForCursor();
      CursorProgress now;
      std::string pending;
      bool reporting = false;
      for (bool done = false; !done;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char buffer[256];
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) pending.append(buffer, static_cast<size_t>(n));
          if (n == 0) ::usleep(20000);  // no writer at the moment
        }
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          std::istringstream line(pending.substr(0, end));
          pending.erase(0, end + 1);
          std::string phase;
          double fraction = -1;
          line >> phase >> fraction;
          if (phase == "end") done = true;
          if (phases.count(phase)) {
            now = {phases.at(phase), fraction};
            reporting = true;
          }
        }
        if (reporting && cursor.progress) cursor.progress(now);
        cursor.checkpoint();
      }
    }  // the progress display goes here
    std::cout << "progress ended" << std::endl;
  } catch (const Failure& failure) {
    std::cout << "stopped " << failure.Number() << ": " << failure.Description() << std::endl;
    status = 2;
  }
  ReleaseDefaultMessageBox();
  return status;
}
