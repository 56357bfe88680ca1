// Twinsweep: removes repeated press-paper pairings from the Corvane main
// database. Takes no arguments.
#include <exception>
#include <iostream>

#include "app/AddRemove.h"
#include "shared/Failure.h"

namespace {

int ReportFailure(long number, const Text& description) {
  std::cerr << AppTitle << " stopped: the update did not finish.\n"
            << "Error " << number << ": " << description << "\n"
            << "Rows already deleted stay deleted; nothing else was changed. "
               "Run the program again once the cause is mended.\n";
  return 2;
}

}  // namespace

int main() {
  try {
    return AddRemove::Main();
  } catch (const Failure& failure) {
    return ReportFailure(failure.Number(), failure.Description());
  } catch (const std::exception& failure) {
    return ReportFailure(0, failure.what());
  }
}
