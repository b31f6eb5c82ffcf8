/*
 * Runs the C host routine and expects 4 blocks, as 14 bytes in blocks of 5 give three slices and a
 * head.
 */
#include <gtest/gtest.h>

extern "C" int c_host_builds_and_splits(void);

TEST(CInterface, CHostLinkedAgainstTheSharedLibrary) { EXPECT_EQ(c_host_builds_and_splits(), 4); }
