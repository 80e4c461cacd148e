#include <gtest/gtest.h>

#include <cstring>

extern "C" const unsigned char DravitonVersionString[];
extern "C" const double DravitonVersionNumber;

TEST(DravitonVersion, ExportedSymbolsHoldTheFrameworkVersion) {
    EXPECT_STREQ(reinterpret_cast<const char*>(DravitonVersionString),
                 "@(#)PROGRAM:Draviton  PROJECT:Draviton-1\n");
    EXPECT_DOUBLE_EQ(DravitonVersionNumber, 1.0);
}
