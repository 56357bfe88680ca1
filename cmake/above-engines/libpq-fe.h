// Stands in for libpq's header where the program's own parts are built
// (app/, platform/): they reach the database through engine/Engine.h, and
// what needs libpq itself belongs in engine/postgres/.
#error \
    "libpq-fe.h is the server engine's: app/ and platform/ use engine/Engine.h (code that needs libpq goes in engine/postgres/)"
