/*
 * Hands the reason to the base class first, then moves it into reason_.
 */
#include "tillora/config/tillora_exception.h"

namespace vendamo {

TilloraException::TilloraException(std::string name, std::string reason)
    : vplatform::ProgrammingError(reason), name_(std::move(name)), reason_(std::move(reason)) {}

}  // namespace vendamo
