#include "shared/Failure.h"

#include <utility>

Failure::Failure(long number, Text description) : number_(number), description_(std::move(description)) {}
