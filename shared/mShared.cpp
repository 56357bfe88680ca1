/*
 * Holds the single definition of the shared main-database pointer, which starts empty.
 */
#include "shared/mShared.h"

namespace mShared {

std::shared_ptr<Database> MainDatabase;

}  // namespace mShared
