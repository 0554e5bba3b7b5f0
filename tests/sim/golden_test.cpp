// The demo's whole benchmark sequence against the simulator in its default state: the console
// transcript must be the golden one, so the simulator's records are those the golden documents.
#include <algorithm>

#include <gtest/gtest.h>

#include "benchmark.h"
#include "sim_link.hpp"
#include "text.hpp"

namespace kvat_test {
namespace {

TEST(SimGolden, DefaultWriterPassesTheBenchmarkWithTheGoldenTranscript) {
    const std::string golden = read_file(KVAT_GOLDEN_FILE);
    ASSERT_FALSE(golden.empty()) << KVAT_GOLDEN_FILE;

    SimLink link;
    testing::internal::CaptureStdout();
    bool passed = run_benchmark(link.ctx(), false, SimLink::write_fn(), nullptr);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(passed);

    const std::vector<std::string> want = split_lines(golden);
    const std::vector<std::string> got = split_lines(output);
    for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        ASSERT_EQ(i < got.size() ? got[i] : "<end>", i < want.size() ? want[i] : "<end>")
            << "line " << i + 1;
    }
    EXPECT_EQ(output, golden);

    std::vector<uint32_t> codes = link.sim().request_codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), AT_CMD_READ_TARGET_MEMORY), 320);
    EXPECT_EQ(codes.back(), static_cast<uint32_t>(AT_CMD_RUN_FACTORY_FIRMWARE));
    // The erase of step 13 hit its three sectors.
    EXPECT_EQ(*link.sim().memory(0x08001000, 0x1800), Bytes(0x1800, 0xFF));
}

} // namespace
} // namespace kvat_test
