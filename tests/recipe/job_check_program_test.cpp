// `kvat job check` as a user runs it: the kvat program in a subprocess, no port anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "../cli/temp_folder.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;

// Puts the program's path in front, so a test passes only the arguments a user would type.
kvat_test::ProgramRun kvat(std::vector<std::string> args) {
    args.insert(args.begin(), KVAT_EXE);
    return kvat_test::run_program(std::move(args), kvat_test::current_environment(), 60s);
}

TEST(JobCheck, ShowsThePlanOfTheExampleRecipe) {
    const kvat_test::ProgramRun text = kvat({"job", "check", KVAT_EXAMPLE_RECIPE});
    EXPECT_EQ(text.exit_code(), 0) << text.err;
    EXPECT_NE(text.out.find("job: KV-200 controller\n"), std::string::npos) << text.out;
    // The text plan counts steps from 1 and shows the last address, not the one past it:
    // 0x080000FF closes a range of 256 bytes.
    EXPECT_NE(text.out.find("  5. write image boot to 0x08000000..0x080000FF"), std::string::npos)
        << text.out;
    EXPECT_EQ(text.err, "");

    const kvat_test::ProgramRun json = kvat({"--json", "job", "check", KVAT_EXAMPLE_RECIPE});
    ASSERT_EQ(json.exit_code(), 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["name"], "KV-200 controller");
    EXPECT_EQ(doc["baud"], 921600);
    EXPECT_EQ(doc["steps"].size(), 8u);
    // JSON indexes count from 0, so this is step 7 of the text plan.
    EXPECT_EQ(doc["steps"][6]["do"], "serial");
    EXPECT_EQ(doc["steps"][7]["count"], 4);
    EXPECT_EQ(doc["sha256"].get<std::string>().size(), 64u);
}

TEST(JobCheck, NamesEveryProblemAndExitsAsAUsageError) {
    kvat_test::TempFolder folder;
    folder.write("bad.toml", "[job]\nname = \"a\"\nbaud = 0\n[[step]]\ndo = \"erase\"\n"
                             "ranges = [{ address = 0, length = 1 }]\ncolour = \"red\"\n");
    const std::string recipe = folder.file("bad.toml");
    const kvat_test::ProgramRun text = kvat({"job", "check", recipe});
    EXPECT_EQ(text.exit_code(), 2);
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("kvat: error: " + recipe + ":3:8: job.baud: 0 is outside"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("kvat: error: " + recipe + ":7:1: step[1].colour: unknown key"),
              std::string::npos)
        << text.err;

    // With --json the error document goes to stdout, while the text form above leaves stdout empty
    // and writes to stderr. The exit code is 2 in both.
    const kvat_test::ProgramRun json = kvat({"--json", "job", "check", recipe});
    EXPECT_EQ(json.exit_code(), 2);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["error"]["name"], "recipe_invalid");
    EXPECT_FALSE(doc["error"].contains("code")) << "no writer's code";
    // Must stop the test on a wrong count, since the lines below index the second problem.
    ASSERT_EQ(doc["error"]["problems"].size(), 2u);
    EXPECT_EQ(doc["error"]["problems"][1]["line"], 7);
    EXPECT_EQ(doc["error"]["problems"][1]["field"], "step[1].colour");

    const kvat_test::ProgramRun missing = kvat({"job", "check", folder.file("none.toml")});
    EXPECT_EQ(missing.exit_code(), 2);
    EXPECT_NE(missing.err.find("none.toml: no such file"), std::string::npos) << missing.err;
}

} // namespace
