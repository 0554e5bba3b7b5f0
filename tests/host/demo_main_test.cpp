// kvat-demo's command line, with the port list replaced so that no run can reach a real port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_main.hpp"
#include "serial_port.hpp"

namespace {

class DemoMain : public testing::Test {
protected:
    // The lister counts its calls and offers no port, so demo_main has nothing to open.
    void SetUp() override {
        serial::set_port_lister([this] {
            ++listings_;
            return std::vector<serial::SerialPortInfo>{};
        });
    }
    // The installed lister captures this fixture, so it must be replaced before the fixture is
    // destroyed.
    void TearDown() override { serial::set_port_lister({}); }

    int listings_ = 0;
};

TEST_F(DemoMain, AnyArgumentPrintsWhatItDoesAndExits2WithoutListingPorts) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // demo_main receives only the argument count, program name included, so 2 stands for any
    // single argument.
    const int status = demo_main(2);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "");
    // A search from position 0 backwards can match only at the very start, so this checks the
    // prefix.
    EXPECT_EQ(err.rfind("usage: kvat-demo\n", 0), 0u);
    EXPECT_NE(err.find("erases a flash sector"), std::string::npos);
    EXPECT_NE(err.find("\"kvat --help\""), std::string::npos);
    EXPECT_EQ(listings_, 0);
}

TEST_F(DemoMain, WithoutArgumentsPrintsTheBannerAndRunsOverTheListedPorts) {
    testing::internal::CaptureStdout();
    const int status = demo_main(1);
    const std::string out = testing::internal::GetCapturedStdout();
    // An empty port list is no failure: the header is still printed and the status stays 0.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("[Info ]:\t\tKelvrano open communication interface\r\n", 0), 0u);
    EXPECT_NE(out.find("[Info ]:The serial port is as follows:\r\n"), std::string::npos);
    EXPECT_EQ(listings_, 1);
}

} // namespace
