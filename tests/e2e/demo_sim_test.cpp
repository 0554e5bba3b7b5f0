// kvat-demo-sim as a user runs it: the real program, its port list replaced by simulated writers,
// in a subprocess with a bound on its run time. Judged by its exit status and standard output.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "log.h"
#include "subprocess.hpp"
#include "text.hpp"

namespace {

using kvat_test::read_file;
using kvat_test::split_lines;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using Outcome = kvat_test::ProgramRun;

// Runs the program with args, killing it once limit has passed.
Outcome run_demo(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), KVAT_DEMO_SIM_EXE);
    return kvat_test::run_program(std::move(args), kvat_test::current_environment(), limit);
}

// Every run must end by itself, cleanly: a sanitizer report makes the status non-zero.
void expect_clean_exit(const Outcome &outcome) {
    EXPECT_FALSE(outcome.timed_out) << "killed after its time limit";
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "status " << outcome.status << "\n"
        << outcome.err;
    EXPECT_EQ(outcome.err, "");
}

std::string banner() {
    testing::internal::CaptureStdout();
    print_banner();
    return testing::internal::GetCapturedStdout();
}

const std::string k_listing_start = "[Info ]:[Port:";
const std::string k_listing_end = "]:Kelvrano writer simulator";

// The port names in the order the program listed them.
Lines port_names(const Lines &output) {
    Lines names;
    for (const std::string &line : output) {
        if (line.starts_with(k_listing_start) && line.ends_with(k_listing_end)) {
            names.push_back(
                line.substr(k_listing_start.size(),
                            line.size() - k_listing_start.size() - k_listing_end.size()));
        }
    }
    return names;
}

std::string tail_of(const Lines &output, size_t count = 30) {
    std::string text;
    for (size_t i = output.size() > count ? output.size() - count : 0; i < output.size(); ++i) {
        text += output[i] + "\n";
    }
    return text;
}

// Runs that pass: the whole console is the banner, the port lines and the golden transcript.
struct FullRun {
    const char *name;
    Lines args;
};

// Names the case in test listings instead of a byte dump.
void PrintTo(const FullRun &run, std::ostream *os) {
    *os << run.name;
}

class DemoSimFullRun : public testing::TestWithParam<FullRun> {};

TEST_P(DemoSimFullRun, ConsoleIsTheGoldenRunByteForByte) {
    const Outcome outcome = run_demo(GetParam().args);
    expect_clean_exit(outcome);
    const Lines names = port_names(split_lines(outcome.out));
    ASSERT_EQ(names.size(), 1u) << outcome.out;
    const std::string want = banner() + "[Info ]:The serial port is as follows:\r\n" +
                             k_listing_start + names[0] + k_listing_end + "\r\n" +
                             "[Info ]:>>>benchmark...\r\n" + read_file(KVAT_GOLDEN_FILE) +
                             "[Debug]:>>>All passed...\r\n";
    const Lines got_lines = split_lines(outcome.out);
    const Lines want_lines = split_lines(want);
    for (size_t i = 0; i < std::max(got_lines.size(), want_lines.size()); ++i) {
        ASSERT_EQ(i < got_lines.size() ? got_lines[i] : "<end>",
                  i < want_lines.size() ? want_lines[i] : "<end>")
            << "line " << i + 1;
    }
    EXPECT_EQ(outcome.out, want);
}

// Faults that the engine or the host absorb: the run is the same as against a sound writer.
INSTANTIATE_TEST_SUITE_P(
    Runs, DemoSimFullRun,
    testing::Values(FullRun{"SoundWriter", {}}, FullRun{"NoiseAtOpen", {"--fault", "noise"}},
                    FullRun{"BadCrcCopyBeforeWriterInfo", {"--fault", "badcrc=1:200"}},
                    FullRun{"JunkBeforeAProjectChunkReply", {"--fault", "garbage=203@5:8:200"}},
                    FullRun{"RepliesByteByByte", {"--fault", "split=1:0"}}),
    [](const testing::TestParamInfo<FullRun> &info) { return info.param.name; });

// Runs judged by their decisive lines: each block is a run of consecutive lines, the blocks come
// in order, and the last block ends the output. "{P1}" and "{P2}" stand for the listed ports.
struct Scenario {
    const char *name;
    Lines args;
    std::vector<Lines> blocks;
    Lines absent = {}; // texts that no line may contain
};

std::string substitute(std::string line, const Lines &names) {
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string key = "{P" + std::to_string(i + 1) + "}";
        for (size_t at; (at = line.find(key)) != std::string::npos;) {
            line.replace(at, key.size(), names[i]);
        }
    }
    return line;
}

// Where block starts in output at or after from, or npos.
size_t find_block(const Lines &output, const Lines &block, size_t from) {
    for (size_t at = from; at + block.size() <= output.size(); ++at) {
        if (std::equal(block.begin(), block.end(), output.begin() + static_cast<ptrdiff_t>(at))) {
            return at;
        }
    }
    return std::string::npos;
}

void PrintTo(const Scenario &scenario, std::ostream *os) {
    *os << scenario.name;
}

class DemoSimScenario : public testing::TestWithParam<Scenario> {};

TEST_P(DemoSimScenario, ConsoleShowsTheDecisiveLines) {
    const Scenario &scenario = GetParam();
    const Outcome outcome = run_demo(scenario.args);
    expect_clean_exit(outcome);
    const Lines output = split_lines(outcome.out);
    const Lines names = port_names(output);
    const auto ports = std::find(scenario.args.begin(), scenario.args.end(), "--ports");
    EXPECT_EQ(names.size(), ports == scenario.args.end() ? 1u : std::stoul(*(ports + 1)));

    size_t from = 0;
    for (size_t b = 0; b < scenario.blocks.size(); ++b) {
        Lines block;
        for (const std::string &line : scenario.blocks[b]) {
            block.push_back(substitute(line, names));
        }
        const size_t at = find_block(output, block, from);
        ASSERT_NE(at, std::string::npos)
            << "block " << b + 1 << " starting \"" << block.front() << "\" not found in order\n"
            << tail_of(output);
        from = at + block.size();
    }
    EXPECT_EQ(from, output.size()) << "the last block must end the output\n" << tail_of(output);
    for (const std::string &text : scenario.absent) {
        for (const std::string &line : output) {
            EXPECT_EQ(line.find(text), std::string::npos) << line;
        }
    }
}

const std::string k_init_passed = "[Debug]:kelvrano AT Init passed ...";
const std::string k_failed_p1 = "[Error]:{P1} benchmark failed...";

// A writer that refuses one command: the step's own failure line with the code, and nothing after.
Scenario refusal(const char *name, const char *fault, Lines before_and_failure) {
    before_and_failure.push_back(k_failed_p1);
    return Scenario{name, {"--fault", fault}, {before_and_failure}};
}

std::vector<Scenario> scenarios() {
    return {
        {"SilentWriter",
         {"--fault", "silent=1"},
         {{"[Info ]:>>>benchmark...", k_init_passed,
           "[Error]:[0000000D]:kelvrano AT get writer information failure...", k_failed_p1}}},
        refusal(
            "RefusedWriterInfo", "refuse=1:0xA5000001",
            {k_init_passed, "[Error]:[A5000001]:kelvrano AT get writer information failure..."}),
        refusal("RefusedWriterConfig", "refuse=3:0xA5000003",
                {"[Debug]:kelvrano load project passed ...",
                 "[Error]:[A5000003]:kelvrano AT get writer configuration failure..."}),
        {"RefusedFirstFlashRead",
         {"--fault", "refuse=104@65:0xA5000104"},
         {{"[Debug]:kelvrano read target memory starting ...",
           "[Debug]:(16K SRAM)memmory addr: 0x20000000, memory size: 256"},
          {"[Debug]:(16K SRAM)memmory addr: 0x20003F00, memory size: 256"},
          {"[Error]:[A5000104]:kelvrano read target memory failure ...", k_failed_p1}},
         {"128K Flash"}},
        refusal("RefusedErase", "refuse=107:0xA5000107",
                {"[Debug]:kelvrano erase memory sector start(the hit sector will be erased)...",
                 "[Error]:[A5000107]:kelvrano erase memory sector failure ..."}),
        refusal("RefusedOptionByteRead", "refuse=110:0xA5000110",
                {"[Debug]:kelvrano read target option byte ...",
                 "[Error]:[A5000110]:kelvrano read target option byte failure ..."}),
        // A refused query is the writer reporting failed offline programming: the run goes on.
        // The refusal leaves the simulated programming running, so the target stays busy.
        {"RefusedOfflineQuery",
         {"--fault", "refuse=206:0xA5000206"},
         {{"[Debug]:query the offline programming status...",
           "[Error]:[A5000206]:offline programming failure ...",
           "[Debug]:query the offline programming status finished ...",
           "[Debug]:kelvrano AT broadcast ...", "[Debug]:kelvrano AT broadcast passed ...",
           "[Debug]:>>>Target online bechmark ...",
           "[Error]:[0000010B]:kelvrano initial connect target failure ...", k_failed_p1}}},
        refusal("RefusedFactoryFirmware", "refuse=301:0xA5000301",
                {"[Debug]:run kelvrano factory sram firmware ...",
                 "[Error]:[A5000301]:run kelvrano factory sram firmware failure ..."}),
        // The missing broadcast answer is no failure; the next request finds the port closed.
        {"UnpluggedAtBroadcast",
         {"--fault", "hangup=400"},
         {{"[Debug]:kelvrano AT broadcast ...", "[Debug]:kelvrano AT broadcast passed ...",
           "[Debug]:>>>Target online bechmark ...",
           "[Error]:[00000026]:kelvrano initial connect target failure ...", k_failed_p1}}},
        // Byte-sized pieces a millisecond apart, kept short by a refusal at the download.
        {"RepliesSplitWithPauses",
         {"--fault", "split=1:1", "--fault", "refuse=202:0x77"},
         {{"[Debug]:kelvrano AT get writer information passed ...", "[Debug]:>print info",
           "[Debug]:\t<type>: KVW-200", "[Debug]:\t<SN>: KV200-2406-000117",
           "[Debug]:\t<hardware version>: HW1.2", "[Debug]:\t<bootloader version>: BL1.0.3",
           "[Debug]:\t<interface version>: AT2.1", "[Debug]:kelvrano load project ...",
           "[Error]:[00000077]:kelvrano load project failure ...", k_failed_p1}}},
        // The walk moves on by the size each reply reports; at a row's end the writer returns
        // only what the region holds.
        {"ShortMemoryReplies",
         {"--fault", "short-read=100"},
         {{"[Debug]:(16K SRAM)memmory addr: 0x20000000, memory size: 100"},
          {"[Debug]:(16K SRAM)memmory addr: 0x20000064, memory size: 100"},
          {"[Debug]:(16K SRAM)memmory addr: 0x20003FAC, memory size: 84"},
          {"[Debug]:(128K Flash)memmory addr: 0x08000000, memory size: 100"},
          {"[Debug]:(128K Flash)memmory addr: 0x0800FFDC, memory size: 36"},
          {"[Debug]:kelvrano read target memory test passed ..."},
          {"[Debug]:run kelvrano factory sram firmware passed ...", "[Debug]:>>>All passed..."}},
         {"memory size: 256"}},
        // A record one byte short would be printed and written back with an earlier frame's
        // byte in it: the step fails instead, and nothing is written.
        {"ShortConfigurationRecord",
         {"--fault", "short-record=3"},
         {{"[Debug]:kelvrano load project passed ...",
           "[Error]:[00000000]:kelvrano AT get writer configuration failure...", k_failed_p1}},
         {">print config"}},
        {"WriterSwitchesItsBaudRate",
         {"--fault", "switch-baud"},
         {{"[Debug]:kelvrano AT set baudrate passed ...",
           "[Debug]:Note: you need to change the baud rate of the host UART port to the latest "
           "baud rate ...",
           "[Debug]:>>>Target online bechmark ...",
           "[Error]:[0000000D]:kelvrano initial connect target failure ...", k_failed_p1}}},
        {"OfflineProgrammingFails",
         {"--fault", "offline-fail"},
         {{"[Debug]:query the offline programming status...", "[Debug]:progress:>:0%"},
          {"[Error]:[0000010C]:offline programming failure ...",
           "[Debug]:query the offline programming status finished ...",
           "[Debug]:kelvrano AT broadcast ...", "[Debug]:kelvrano AT broadcast passed ..."},
          {"[Debug]:run kelvrano factory sram firmware passed ...", "[Debug]:>>>All passed..."}}},
        {"BroadcastAcknowledged",
         {"--fault", "broadcast-ack"},
         {{"[Debug]:kelvrano AT broadcast ...",
           "[Error]:[00000000]:kelvrano AT broadcast failure ...", k_failed_p1}}},
        // The progress meter is never reset: the second download starts from where the first
        // left it at 100 %, so its first chunk already prints.
        {"FailingThenPassingPortShareTheMeter",
         {"--ports", "2", "--writer-fault", "1", "refuse=3:0x33"},
         {{"[Info ]:[Port:{P1}]:Kelvrano writer simulator", "[Info ]:>>>benchmark..."},
          {"[Debug]:kelvrano load project ...", "[Debug]:progress:>>:10%"},
          {"[Debug]:progress:>>>>>>>>>>>:100%", "[Debug]:kelvrano load project passed ...",
           "[Error]:[00000033]:kelvrano AT get writer configuration failure...",
           "[Error]:{P1} benchmark failed...", "[Info ]:[Port:{P2}]:Kelvrano writer simulator",
           "[Info ]:>>>benchmark...", k_init_passed},
          {"[Debug]:kelvrano load project ...", "[Debug]:progress:>:1%", "[Debug]:progress:>>:10%"},
          {"[Debug]:run kelvrano factory sram firmware passed ...", "[Debug]:>>>All passed..."}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, DemoSimScenario, testing::ValuesIn(scenarios()),
                         [](const testing::TestParamInfo<Scenario> &info) {
                             return info.param.name;
                         });

} // namespace
