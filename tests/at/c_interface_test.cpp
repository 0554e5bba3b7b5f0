#include <gtest/gtest.h>

extern "C" int kvat_c_interface_smoke(void);

TEST(CInterface, EngineIsUsableFromC) {
    EXPECT_EQ(kvat_c_interface_smoke(), 0);
}
