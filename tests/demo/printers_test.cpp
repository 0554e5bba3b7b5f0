// Console output of the log, the banner, the record printers and the progress meter, compared as
// bytes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_test_util.hpp"
#include "log.h"
#include "printers.h"

namespace kvat_test {
namespace {

// Copies without a terminator, and cuts a text longer than the field. A text of exactly N
// characters fills the field completely; a shorter one leaves the remaining bytes as they were, so
// what follows it depends on how the record was initialised.
template <size_t N> void fill_text(char (&field)[N], const char *text) {
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// log_printf adds nothing of its own. The second call has no line end, so the third continues the
// same line, and the tag of LOG_NONE prints as nothing. The numbers check the zero padding: 13 is
// 0000000D and 39 is 00000027.
TEST(Log, PrefixesAndLineEndsAreTheCallersOwn) {
    const std::string out = capture_stdout([] {
        log_printf("%s[%08X]:a\r\n", log_tags[LOG_ERROR], 13u);
        log_printf("%s[%08X]:b", log_tags[LOG_ERROR], 39u);
        log_printf("%s continued\r\n", log_tags[LOG_NONE]);
        log_printf("%s\r\n", log_tags[LOG_NONE]);
        log_printf("%s%s%s\r\n", log_tags[LOG_INFO], log_tags[LOG_DEBUG], log_tags[LOG_WARN]);
    });
    EXPECT_EQ(out, "[Error]:[0000000D]:a\r\n"
                   "[Error]:[00000027]:b continued\r\n"
                   "\r\n"
                   "[Info ]:[Debug]:[Warn ]:\r\n");
}

TEST(Log, ReturnsTheCountWritten) {
    int32_t count = 0;
    (void)capture_stdout([&] { count = log_printf("%s%d%%\r\n", log_tags[LOG_DEBUG], 51); });
    // Eight characters of tag, three for "51%" and two for the line end. The doubled percent sign
    // in the format counts once.
    EXPECT_EQ(count, 13);
}

TEST(Banner, ElevenInfoLinesWithExactBlanks) {
    const std::string out = capture_stdout(print_banner);
    // Blanks before the line ends are part of the expected bytes: one after "implement", two after
    // "and", one after "visit:". An editor that trims or reflows these texts breaks the
    // comparison.
    EXPECT_EQ(out, "[Info ]:\t\tKelvrano open communication interface\r\n"
                   "[Info ]:\r\n"
                   "[Info ]:The Kelvrano AT open interface allows you to control Kelvrano "
                   "behavior, implement \r\n"
                   "[Info ]:highly flexible personalized and customized requirements, native "
                   "hardware support, and  \r\n"
                   "[Info ]:cross-platform.For more information, visit: \r\n"
                   "[Info ]:https://docs.kelvrano.example/at\r\n"
                   "[Info ]:\r\n"
                   "[Info ]:Kelvrano Systems\r\n"
                   "[Info ]:Technical support: support@kelvrano.example\r\n"
                   "[Info ]:https://www.kelvrano.example https://shop.kelvrano.example\r\n"
                   "[Info ]:\r\n");
}

TEST(Printers, NullRecordsPrintNothing) {
    // Starts as true, so the false checked below can only come from the call.
    bool project = true;
    const std::string out = capture_stdout([&] {
        print_writer_info(nullptr);
        print_writer_config(nullptr);
        project = print_project_info(nullptr);
        print_progress(nullptr);
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(project);
}

// Full-width texts have no terminator; the guard behind the record must never be printed.
TEST(Printers, WriterInfoBoundsEveryTextByItsField) {
    // guard begins right behind info, so a printer that runs past the end of the record would pick
    // up its bytes.
    struct {
        at_writer_info info;
        char guard[8];
    } block;
    // Filling everything with X leaves no stray zero byte that could end an overlong read early
    // and hide it.
    std::memset(&block, 'X', sizeof block);
    fill_text(block.info.type, "ABCDEFGH");
    fill_text(block.info.sn, "0123456789ABCDEFGHIJKLMNOPQRSTUV");
    // Copied by size, because fill_text would stop at the NUL. The field then holds text after its
    // terminator, which must not show up: only HW2 is expected.
    std::memcpy(block.info.hardware_version, "HW2\0junk", 8);
    fill_text(block.info.bootloader_version, "BL-1.0.0");
    fill_text(block.info.interface_version, "IF-9.9.9");

    const std::string out = capture_stdout([&] { print_writer_info(&block.info); });
    EXPECT_EQ(out, "[Debug]:>print info\r\n"
                   "[Debug]:\t<type>: ABCDEFGH\r\n"
                   "[Debug]:\t<SN>: 0123456789ABCDEFGHIJKLMNOPQRSTUV\r\n"
                   "[Debug]:\t<hardware version>: HW2\r\n"
                   "[Debug]:\t<bootloader version>: BL-1.0.0\r\n"
                   "[Debug]:\t<interface version>: IF-9.9.9\r\n");
}

TEST(Printers, WriterConfigTwentyThreeLines) {
    // Zeroed first, so the bytes no later line sets are known.
    at_writer_config config{};
    fill_text(config.vendor, "VENDOR-SIXTEEN16");
    std::memcpy(config.series, "ser\0zzzz", 8);
    fill_text(config.model, "MODEL-0123456789");
    // The numbers sit at the edges of their ranges to expose a wrong sign or width: 255 and 128
    // would turn negative if read as signed bytes, and 65535 would print as -1 if read as signed
    // 16 bits.
    config.erase = 255;
    config.vext = 0;
    config.clock = 7;
    config.buzzer = 1;
    config.option_byte_type = 3;
    config.limit_enable = 1;
    // The top bit is set, so the value must come out negative: 0x80000005 is 2147483653, less
    // 4294967296 gives -2147483643.
    config.limit_number = static_cast<int32_t>(0x80000005u);
    config.auto_flag = 1;
    config.in_debounce = 20;
    config.out_debounce = 65535;
    config.disable_power_after_programming = 0;
    config.run_target_after_programming = 128;
    config.power_on_debounce = 300;
    config.power_off_debounce = 65535;
    config.reset_pin_ctrl = 9;

    const std::string out = capture_stdout([&] { print_writer_config(&config); });
    // Only the two debounce values of the offline group carry the unit " ms"; the power debounce
    // values are bare numbers.
    EXPECT_EQ(out, "[Debug]:>print config\r\n"
                   "[Debug]:\tnames\r\n"
                   "[Debug]:\t<vendor>: VENDOR-SIXTEEN16\r\n"
                   "[Debug]:\t<series>: ser\r\n"
                   "[Debug]:\t<model>: MODEL-0123456789\r\n"
                   "[Debug]:\tbase config\r\n"
                   "[Debug]:\t<erase>: 255\r\n"
                   "[Debug]:\t<vext>: 0\r\n"
                   "[Debug]:\t<clock>: 7\r\n"
                   "[Debug]:\t<buzzer>: 1\r\n"
                   "[Debug]:\t<option byte type>: 3\r\n"
                   "[Debug]:\toffline config\r\n"
                   "[Debug]:\t<limit enable>: 1\r\n"
                   "[Debug]:\t<limit number>: -2147483643\r\n"
                   "[Debug]:\t<auto>: 1\r\n"
                   "[Debug]:\t<in debounce>: 20 ms\r\n"
                   "[Debug]:\t<out debounce>: 65535 ms\r\n"
                   "[Debug]:\toutput config\r\n"
                   "[Debug]:\t<disable power after programming>: 0\r\n"
                   "[Debug]:\t<run target after programming>: 128\r\n"
                   "[Debug]:\t<power on debounce>: 300\r\n"
                   "[Debug]:\t<power off debounce>: 65535\r\n"
                   "[Debug]:\t<reset pin ctrl>: 9\r\n");
}

TEST(Printers, ProjectInfo) {
    // Any nonzero enabled value counts as yes, hence 7 and not 1. The checksum begins with a zero
    // digit to show that the padding is kept.
    const at_project_info enabled{7, 16516, 0x0BADCAFE};
    const at_project_info disabled{0, 0, 0};
    bool results[2] = {false, false};
    const std::string out = capture_stdout([&] {
        results[0] = print_project_info(&enabled);
        results[1] = print_project_info(&disabled);
    });
    EXPECT_EQ(out, "[Debug]:Project enabled: yes\r\n"
                   "[Debug]:Project size: 16516\r\n"
                   "[Debug]:Project CRC32: 0x0BADCAFE\r\n"
                   "[Debug]:Project enabled: no\r\n"
                   "[Debug]:Project size: 0\r\n"
                   "[Debug]:Project CRC32: 0x00000000\r\n");
    EXPECT_TRUE(results[0]);
    // A disabled project still returns true. The result tells that there was a record to print,
    // not that the project is enabled; the null case above is the one that returns false.
    EXPECT_TRUE(results[1]);
}

// A count of 0 still prints the title and empty braces. The comma after the last byte is part of
// the format.
TEST(Printers, HexDump) {
    const uint8_t bytes[] = {0x01, 0xAB, 0x10};
    const std::string out = capture_stdout([&] {
        print_hex(bytes, 0, "empty");
        print_hex(bytes, 3, "Target chip id");
    });
    EXPECT_EQ(out, "[Debug]:$empty[0]:{}\r\n"
                   "[Debug]:$Target chip id[3]:{0x01,0xAB,0x10,}\r\n");
}

// What at_load_project hands the meter for a 16,516-byte image: one call per acknowledged chunk.
std::vector<at_progress> download_calls() {
    std::vector<at_progress> calls;
    // Gives 64 full chunks, up to 16384. The last 132 bytes are reported by the call after the
    // loop, which makes 65 calls and ends at exactly 100 %.
    for (uint32_t done = 256; done < 16516; done += 256) {
        calls.push_back({16516, done});
    }
    calls.push_back({16516, 16516});
    return calls;
}

// One capture spans all calls. The meter keeps its state between calls and also between two feeds,
// so a test that needs a known start calls reset_meter first.
std::string feed(const std::vector<at_progress> &calls) {
    return capture_stdout([&] {
        for (const at_progress &call : calls) {
            print_progress(&call);
        }
    });
}

// One line for each tenth from 1 to 10, with a mark more than the tenth. A chunk is about 1.55 %,
// so the first percentage seen in a tenth is not always a round one: 31, 51, 71 and 91.
const char *const k_download_lines = "[Debug]:progress:>>:10%\r\n"
                                     "[Debug]:progress:>>>:20%\r\n"
                                     "[Debug]:progress:>>>>:31%\r\n"
                                     "[Debug]:progress:>>>>>:40%\r\n"
                                     "[Debug]:progress:>>>>>>:51%\r\n"
                                     "[Debug]:progress:>>>>>>>:60%\r\n"
                                     "[Debug]:progress:>>>>>>>>:71%\r\n"
                                     "[Debug]:progress:>>>>>>>>>:80%\r\n"
                                     "[Debug]:progress:>>>>>>>>>>:91%\r\n"
                                     "[Debug]:progress:>>>>>>>>>>>:100%\r\n";

TEST(ProgressMeter, DownloadFromStartThenFromFull) {
    reset_meter();
    EXPECT_EQ(feed(download_calls()), k_download_lines);
    // Left at 100 %, the next download prints at its first chunk already.
    EXPECT_EQ(feed(download_calls()), std::string("[Debug]:progress:>:1%\r\n") + k_download_lines);
}

TEST(ProgressMeter, PrintsOnlyWhenTheTenthMoves) {
    reset_meter();
    const std::string out = feed({
        {100, 0},   // 0 %: the meter starts there, nothing
        {100, 5},   // same tenth
        {100, 12},  // tenth 1
        {100, 12},  // same percentage
        {100, 19},  // same tenth
        {0, 99},    // total 0 keeps 19 %
        {100, 100}, // eleven marks
        {100, 45},  // falling
        {100, 150}, // above total
    });
    // Any change of tenth prints, downwards too: from 100 to 45 gives five marks. The call with
    // total 0 neither prints nor divides. Above the total the bar goes on growing, so 150 % has
    // sixteen marks.
    EXPECT_EQ(out, "[Debug]:progress:>>:12%\r\n"
                   "[Debug]:progress:>>>>>>>>>>>:100%\r\n"
                   "[Debug]:progress:>>>>>:45%\r\n"
                   "[Debug]:progress:>>>>>>>>>>>>>>>>:150%\r\n");
}

TEST(ProgressMeter, BarIsBoundedForCountersFarAboveTotal) {
    reset_meter();
    // 20000000 * 100 is 2000000000, which still fits a signed 32-bit integer. One mark per tenth
    // would mean 200000001 of them; the bar stops at 21 while the percentage is printed in full.
    const at_progress runaway{1, 20000000};
    const std::string out = capture_stdout([&] { print_progress(&runaway); });
    EXPECT_EQ(out, "[Debug]:progress:" + std::string(21, '>') + ":2000000000%\r\n");
}

} // namespace
} // namespace kvat_test
