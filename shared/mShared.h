#pragma once
/// The suite's shared module. This program uses only the main database.
#include <memory>

#include "engine/Engine.h"

namespace mShared {

/// The run's one open main database; empty until it is opened and after it is
/// released.
extern std::shared_ptr<Database> MainDatabase;

}  // namespace mShared
