/*
 * The program's own failures are built with engine code 0, so EngineCode reports 0 for them.
 */
#include "shared/Failure.h"

#include <utility>

Failure::Failure(FailureKind kind, Text description) : Failure(kind, 0, std::move(description)) {}

Failure::Failure(FailureKind kind, long engineCode, Text description)
    : kind_(kind), engineCode_(engineCode), description_(std::move(description)) {}
