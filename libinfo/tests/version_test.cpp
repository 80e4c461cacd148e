/*
 * Checks that both exported version symbols link and hold the exact text, trailing newline
 * included, and number.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libinfo/draviton_version.h"

TEST(DravitonVersion, ExportedSymbolsHoldTheFrameworkVersion) {
    EXPECT_STREQ(reinterpret_cast<const char*>(DravitonVersionString),
                 "@(#)PROGRAM:Draviton  PROJECT:Draviton-1\n");
    EXPECT_DOUBLE_EQ(DravitonVersionNumber, 1.0);
}
