/*
 * Forwards secret-name checks and line masking to the platform's masker, counting per thread the
 * lines passed in for masking.
 */
#include "facade/log_masking.h"

namespace vendamo {

namespace {
thread_local std::uint64_t linesMasked = 0;
}  // namespace

bool LogMasking::isSecretName(std::string_view name) { return vplatform::isSecretFieldName(name); }

std::string LogMasking::maskLine(std::string_view line) {
    ++linesMasked;
    return vplatform::maskLogLine(line);
}

std::uint64_t LogMasking::linesMaskedOnThisThread() { return linesMasked; }

}  // namespace vendamo
