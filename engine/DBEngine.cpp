#include "engine/Engine.h"
#include "engine/sqlite/SqliteEngine.h"

Engine& DBEngine() {
  // A throwing constructor leaves the object uncreated; the next call retries.
  static SqliteEngine engine;
  return engine;
}
