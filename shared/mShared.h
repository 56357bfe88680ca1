#pragma once
/// The suite's shared module. This program uses only the main database.
///
/// It names the engine's Database without its header, so that shared/ stays
/// the ground every other part stands on: whoever uses the database includes
/// engine/Engine.h.
#include <memory>

class Database;

namespace mShared {

/// The program's one open main database; empty until it is opened and after it is
/// released.
extern std::shared_ptr<Database> MainDatabase;

}  // namespace mShared
