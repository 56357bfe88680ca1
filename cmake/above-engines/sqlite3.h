// Stands in for SQLite's header where the program's own parts are built
// (app/, platform/): they reach the database through engine/Engine.h, and
// what needs SQLite itself belongs in engine/sqlite/.
#error \
    "sqlite3.h is the file engine's: app/ and platform/ use engine/Engine.h (code that needs SQLite goes in engine/sqlite/)"
