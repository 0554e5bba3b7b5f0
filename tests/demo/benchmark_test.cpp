// The benchmark sequence against the sound writer model: the golden transcript of a full run, a
// failure at every step, and the writer behaviours that the sequence must ride out.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "at_bytes.h"
#include "benchmark.h"
#include "demo_test_util.hpp"
#include "project_image.h"

namespace kvat_test {
namespace {

// Keeps the order of sending, so an index into the result is the zero-based number of that call
// within the run.
std::vector<Request> requests_with(const BenchmarkRun &run, uint32_t code) {
    std::vector<Request> found;
    std::copy_if(run.requests.begin(), run.requests.end(), std::back_inserter(found),
                 [code](const Request &r) { return r.code == code; });
    return found;
}

// Index of the first line equal to text at or after from; lines.size() when there is none.
size_t find_line(const std::vector<std::string> &lines, const std::string &text, size_t from = 0) {
    // from may equal lines.size(), as when offline_lines passes on a failed search: the range is
    // then empty and the result is lines.size() again. A larger value would start beyond the end.
    const auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), text);
    return static_cast<size_t>(it - lines.begin());
}

std::string read_golden() {
    // Binary mode keeps the "\r\n" line ends on platforms that translate text files, which the
    // size comparison in the golden test relies on. A file that cannot be opened yields an empty
    // string, which that test reports as a missing transcript.
    std::ifstream file(KVAT_GOLDEN_DIR "/full_run.txt", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Benchmark, FullRunMatchesGoldenAndSendsTheFixedArguments) {
    // The transcript contains progress output, which depends on where the meter stands, so the run
    // has to start from a known state.
    reset_meter();
    SoundWriter model;
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);

    const std::vector<std::string> golden = split_lines(read_golden());
    ASSERT_GT(golden.size(), 300u) << "golden transcript missing";
    // Runs to the longer of the two transcripts, so a missing or surplus tail shows up as a
    // difference against "<end>". The fatal assertion stops at the first difference, since later
    // lines would mostly repeat the same shift.
    for (size_t i = 0; i < std::max(golden.size(), run.lines.size()); ++i) {
        const std::string want = i < golden.size() ? golden[i] : "<end>";
        const std::string got = i < run.lines.size() ? run.lines[i] : "<end>";
        ASSERT_EQ(got, want) << "first difference at line " << i + 1;
    }
    // Comparing the total byte count as well catches differences that splitting into lines can
    // hide, such as a missing terminator after the last line.
    EXPECT_EQ(run.output.size(), read_golden().size());

    const std::vector<Request> announce = requests_with(run, AT_CMD_LOAD_PROJECT);
    ASSERT_EQ(announce.size(), 1u);
    // The announcement is 24 bytes: 16 zero bytes for the name, then the image size and its CRC as
    // 32-bit words. The CRC is taken over a literal 16516 bytes, so an image of another length
    // needs this number changed too.
    EXPECT_EQ(announce[0].payload, [] {
        Bytes expected(16, 0); // empty name
        append(expected, u32_bytes(project_image_size));
        append(expected, u32_bytes(at_crc32(project_image, 16516)));
        return expected;
    }());
    EXPECT_EQ(requests_with(run, AT_CMD_LOAD_PROJECT_DATA).size(), 65u);

    const std::vector<Request> baud = requests_with(run, AT_CMD_SET_BAUDRATE);
    ASSERT_EQ(baud.size(), 1u);
    EXPECT_EQ(at_get_u32(baud[0].payload.data() + 0), 115200u);

    const std::vector<Request> erase = requests_with(run, AT_CMD_ERASE_TARGET_SECTOR);
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(at_get_u32(erase[0].payload.data() + 0), 0x080015FFu);
    EXPECT_EQ(at_get_u32(erase[0].payload.data() + 4), 4098u);
    EXPECT_EQ(erase[0].timeout, 10000u);
    // Both option byte writes carry half the timeout of the sector erase and the factory firmware
    // start. The timeout is recorded with the request, so it can be checked without waiting for
    // it.
    for (const uint32_t code : {AT_CMD_WRITE_VENDOR_OPTION_BYTE, AT_CMD_WRITE_USER_OPTION_BYTE}) {
        const std::vector<Request> writes = requests_with(run, code);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].timeout, 5000u);
    }
    EXPECT_EQ(run.requests.back().timeout, 10000u); // the factory firmware

    const std::vector<Request> reads = requests_with(run, AT_CMD_READ_TARGET_MEMORY);
    // With 256 bytes a read, 0x4000 bytes of SRAM take 64 reads and 0x10000 bytes of flash take
    // 256, together 320. Index 63 is therefore the last SRAM read, at 0x20000000 + 63 * 256 =
    // 0x20003F00, and index 319 the last flash read, at 0x08000000 + 255 * 256 = 0x0800FF00.
    ASSERT_EQ(reads.size(), 320u);
    EXPECT_EQ(at_get_u32(reads[63].payload.data() + 0), 0x20003F00u);
    EXPECT_EQ(at_get_u32(reads[64].payload.data() + 0), 0x08000000u);
    EXPECT_EQ(at_get_u32(reads[319].payload.data() + 0), 0x0800FF00u);
    EXPECT_TRUE(std::all_of(reads.begin(), reads.end(), [](const Request &r) {
        return at_get_u32(r.payload.data() + 4) == 256;
    }));

    const std::vector<Request> broadcast = requests_with(run, AT_CMD_BROADCAST);
    ASSERT_EQ(broadcast.size(), 1u);
    // The payload is a zero byte, a zero word, the text length and the text. The length 19 counts
    // the closing "\r\n" but no terminating zero, so the whole payload is 1 + 4 + 4 + 19 = 28
    // bytes.
    Bytes expected_broadcast{0};
    append(expected_broadcast, u32_bytes(0));
    append(expected_broadcast, u32_bytes(19));
    const std::string text = "Hello kelvrano AT\r\n";
    expected_broadcast.insert(expected_broadcast.end(), text.begin(), text.end());
    EXPECT_EQ(broadcast[0].payload, expected_broadcast);

    EXPECT_EQ(run.requests.back().code, static_cast<uint32_t>(AT_CMD_RUN_FACTORY_FIRMWARE));
}

// Only the three names (each up to its terminator) and three numbers change; the bytes behind a
// new terminator keep what the writer reported.
TEST(Benchmark, WritesBackTheConfigurationWithSixFieldsChanged) {
    // Refusing the baud rate ends the run soon after the configuration is written, so the long
    // memory reads are not played. The run fails on purpose here, which is why its result is not
    // checked.
    SoundWriter model(fault_at(AT_CMD_SET_BAUDRATE, 1, Reply::nack(1)));
    const BenchmarkRun run = run_against(model);
    const std::vector<Request> writes = requests_with(run, AT_CMD_SET_WRITER_CONFIG);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].payload.size(), sizeof(at_writer_config));

    // Starting from the record the writer reports makes the comparison cover the untouched fields
    // too: a byte changed anywhere else fails the test.
    at_writer_config expected = SoundRecords::config();
    // The counts include the terminator, six letters and a zero for the first two names. Clearing
    // the rest of a field here would make the expected record differ from what is sent.
    std::memcpy(expected.vendor, "vendor", 7);
    std::memcpy(expected.series, "Series", 7);
    std::memcpy(expected.model, "model", 6);
    expected.limit_enable = 1;
    expected.limit_number = 100;
    expected.auto_flag = 1;
    const auto *raw = reinterpret_cast<const uint8_t *>(&expected);
    EXPECT_EQ(writes[0].payload, Bytes(raw, raw + sizeof expected));
    // "Kelvrano" and "KVW-200" leave their tails behind the shorter names.
    EXPECT_EQ(writes[0].payload[7], 'o');
    // The model name starts at offset 32. "model" and its terminator take its bytes 0 to 5, so
    // byte 6 still holds the final '0' of "KVW-200".
    EXPECT_EQ(writes[0].payload[32 + 6], '0');
}

struct StepFailure {
    const char *name;
    uint32_t code;
    // Counts from 1 among the requests with this code, so 33 for a project chunk lets 32 chunks
    // through first.
    uint32_t occurrence;
    Reply reply;
    // Expected last line of the output, without its "\r\n".
    const char *line;
};

// Keeps the ctest names readable: gtest would print the parameter's bytes.
void PrintTo(const StepFailure &step, std::ostream *os) {
    *os << step.name;
}

class StepFails : public testing::TestWithParam<StepFailure> {};

// The run ends at the failing step with its line, and nothing is sent after the failed request.
TEST_P(StepFails, WithItsLineAndSendsNothingMore) {
    reset_meter();
    const StepFailure &step = GetParam();
    SoundWriter model(fault_at(step.code, step.occurrence, step.reply));
    const BenchmarkRun run = run_against(model);
    EXPECT_FALSE(run.passed);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), step.line);
    // The split lines carry no terminator, so the raw output is checked for one: a failing run
    // must still finish its last line. The assertion above that there are lines guards this
    // substr, which would throw on output shorter than two bytes.
    EXPECT_EQ(run.output.substr(run.output.size() - 2), "\r\n");
    ASSERT_FALSE(run.requests.empty());
    // The two checks work together: the last request has the failing code, and its count has not
    // passed the failing occurrence. A retry would break the second, a move to another step the
    // first.
    EXPECT_EQ(run.requests.back().code, step.code);
    EXPECT_EQ(model.count(step.code), step.occurrence);
}

// A record reply that carries only its first bytes: the rest of the record would come from an
// earlier frame. A chip id's first byte is its length: 12, so even the bytes it names arrived.
Reply short_record(uint32_t code, size_t bytes) {
    Bytes payload(bytes, 0x5A);
    if (code == AT_RSP_TARGET_ID) {
        // In the TargetIdShort case 16 bytes arrive, while the length byte and the 12 bytes it
        // names need 13. The step must therefore fail on the size of the record and not on the
        // length inside it. For this code bytes must be at least 1.
        payload[0] = 12;
    }
    return Reply::data(code, payload);
}

// The bracketed number tells the kinds of failure apart. A refusal shows the writer's own code in
// eight hex digits, silence shows 0000000D and a failed write 00000026. A reply that arrived but
// has the wrong type or too few bytes shows 00000000. The occurrence places a fault inside a loop:
// read 70 comes after the 64 SRAM reads, so it is the sixth flash read, at 0x08000500.
const StepFailure k_step_failures[] = {
    {"WriterInfoRefused", AT_CMD_GET_WRITER_INFO, 1, Reply::nack(0x101),
     "[Error]:[00000101]:kelvrano AT get writer information failure..."},
    {"NoWriter", AT_CMD_GET_WRITER_INFO, 1, Reply::silence(),
     "[Error]:[0000000D]:kelvrano AT get writer information failure..."},
    {"WriterInfoShort", AT_CMD_GET_WRITER_INFO, 1, short_record(AT_RSP_WRITER_INFO, 63),
     "[Error]:[00000000]:kelvrano AT get writer information failure..."},
    {"ProjectAnnouncementRefused", AT_CMD_LOAD_PROJECT, 1, Reply::nack(0x102),
     "[Error]:[00000102]:kelvrano load project failure ..."},
    {"ProjectChunkRefused", AT_CMD_LOAD_PROJECT_DATA, 33, Reply::nack(0xA5A5A5A5),
     "[Error]:[A5A5A5A5]:kelvrano load project failure ..."},
    {"ConfigReadRefused", AT_CMD_GET_WRITER_CONFIG, 1, Reply::nack(0x104),
     "[Error]:[00000104]:kelvrano AT get writer configuration failure..."},
    // Nothing is written back: a short record would go to the writer with stale bytes.
    {"ConfigReadShort", AT_CMD_GET_WRITER_CONFIG, 1, short_record(AT_RSP_WRITER_CONFIG, 69),
     "[Error]:[00000000]:kelvrano AT get writer configuration failure..."},
    {"ConfigWriteRefused", AT_CMD_SET_WRITER_CONFIG, 1, Reply::nack(0x105),
     "[Error]:[00000105]:kelvrano AT set writer configuration failure..."},
    {"BaudrateRefused", AT_CMD_SET_BAUDRATE, 1, Reply::nack(0x107),
     "[Error]:[00000107]:kelvrano AT set baudrate failure..."},
    {"FirstTargetInitRefused", AT_CMD_TARGET_INIT, 1, Reply::nack(0x108),
     "[Error]:[00000108]:kelvrano initial connect target failure ..."},
    // A writer that switched to the new rate at once no longer hears the port.
    {"WriterGoneAfterBaudrate", AT_CMD_TARGET_INIT, 1, Reply::silence(),
     "[Error]:[0000000D]:kelvrano initial connect target failure ..."},
    {"TargetIdRefused", AT_CMD_GET_TARGET_ID, 1, Reply::nack(0x109),
     "[Error]:[00000109]:kelvrano get target id failure ..."},
    {"TargetIdAcknowledged", AT_CMD_GET_TARGET_ID, 1, Reply::ack(),
     "[Error]:[00000000]:kelvrano get target id failure ..."},
    {"TargetIdShort", AT_CMD_GET_TARGET_ID, 1, short_record(AT_RSP_TARGET_ID, 16),
     "[Error]:[00000000]:kelvrano get target id failure ..."},
    {"FlashReadRefused", AT_CMD_READ_TARGET_MEMORY, 70, Reply::nack(0x10A),
     "[Error]:[0000010A]:kelvrano read target memory failure ..."},
    {"VendorOptionByteRefused", AT_CMD_WRITE_VENDOR_OPTION_BYTE, 1, Reply::nack(0x10B),
     "[Error]:[0000010B]:kelvrano write target vendor's default option byte failure ..."},
    {"SecondTargetInitRefused", AT_CMD_TARGET_INIT, 2, Reply::nack(0x10C),
     "[Error]:[0000010C]:kelvrano initial connect target failure ..."},
    {"EraseRefused", AT_CMD_ERASE_TARGET_SECTOR, 1, Reply::nack(0x10D),
     "[Error]:[0000010D]:kelvrano erase memory sector failure ..."},
    {"OptionByteReadRefused", AT_CMD_READ_OPTION_BYTE, 1, Reply::nack(0x10E),
     "[Error]:[0000010E]:kelvrano read target option byte failure ..."},
    {"UserOptionByteRefused", AT_CMD_WRITE_USER_OPTION_BYTE, 1, Reply::nack(0x10F),
     "[Error]:[0000010F]:kelvrano write target user's option byte failure ..."},
    {"ProjectInfoRefused", AT_CMD_GET_PROJECT_INFO, 1, Reply::nack(0x110),
     "[Error]:[00000110]:kelvrano get project information failure ..."},
    {"ProjectInfoShort", AT_CMD_GET_PROJECT_INFO, 1, short_record(AT_RSP_PROJECT_INFO, 8),
     "[Error]:[00000000]:kelvrano get project information failure ..."},
    {"StartOfflineRefused", AT_CMD_START_OFFLINE, 1, Reply::nack(0x111),
     "[Error]:[00000111]:kelvrano start offline program failure ..."},
    {"OfflineQueryNotSent", AT_CMD_QUERY_OFFLINE, 3, Reply::failed_write(),
     "[Error]:[00000026]:query the offline programming status failure ..."},
    {"OfflineBusyShort", AT_CMD_QUERY_OFFLINE, 2, short_record(AT_RSP_BUSY, 4),
     "[Error]:[00000000]:query the offline programming status failure ..."},
    {"BroadcastAcknowledged", AT_CMD_BROADCAST, 1, Reply::ack(),
     "[Error]:[00000000]:kelvrano AT broadcast failure ..."},
    {"ThirdTargetInitRefused", AT_CMD_TARGET_INIT, 3, Reply::nack(0x113),
     "[Error]:[00000113]:kelvrano initial connect target failure ..."},
    {"FactoryFirmwareRefused", AT_CMD_RUN_FACTORY_FIRMWARE, 1, Reply::nack(0x114),
     "[Error]:[00000114]:run kelvrano factory sram firmware failure ..."},
};

// The name field becomes part of the test name, so it must be unique in the table and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryStep, StepFails, testing::ValuesIn(k_step_failures),
                         [](const testing::TestParamInfo<StepFailure> &info) {
                             return std::string(info.param.name);
                         });

TEST(Benchmark, NullWriteCallbackFailsInitWithoutErrorCode) {
    at_context ctx{};
    // Both start as true so that a call that did not report failure cannot pass the checks below.
    bool results[2] = {true, true};
    const std::string out = capture_stdout([&] {
        // The first call has a context but no write callback, the second a callback but no
        // context. Both are refused before any exchange with a writer, so the line has no
        // bracketed code, unlike the step failures above.
        results[0] = run_benchmark(&ctx, false, nullptr, nullptr);
        results[1] = run_benchmark(nullptr, false, ScriptedWriter::write, nullptr);
    });
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_EQ(out, "[Error]:kelvrano AT Init failure...\r\n"
                   "[Error]:kelvrano AT Init failure...\r\n");
}

TEST(Benchmark, UnansweredConfigReadBackDoesNotStopTheRun) {
    // The first read of the configuration supplies the record to change and must succeed; the
    // second follows the write and is the one left unanswered here.
    SoundWriter model(fault_at(AT_CMD_GET_WRITER_CONFIG, 2, Reply::silence()));
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);
    EXPECT_EQ(model.count(AT_CMD_GET_WRITER_CONFIG), 2u);
    const size_t set =
        find_line(run.lines, "[Debug]:kelvrano AT set writer configuration passed ...");
    // Guards the next index in two cases at once: the line was not found, where find_line returns
    // lines.size(), or it is the last line.
    ASSERT_LT(set + 1, run.lines.size());
    // The baud rate line follows directly, so the unanswered read leaves no line of its own in the
    // output.
    EXPECT_EQ(run.lines[set + 1], "[Debug]:kelvrano AT set baudrate passed ...");
}

// A check that connects at once shows the single opening mark. Each refused poll adds two more
// before the closing text.
const std::string k_connected_first = "[Debug]:Target connecting >kelvrano target connected...";

TEST(TargetOnline, ConnectsAfterTwoRefusedPolls) {
    // Returning nullopt leaves the request to the model's normal answer. n counts the requests
    // with the same code, so the polls of the later checks have higher numbers and are not
    // refused.
    SoundWriter model([](const Request &request, uint32_t n) -> std::optional<Reply> {
        if (request.code == AT_CMD_TARGET_STATUS && n <= 2) {
            return Reply::nack(0x55);
        }
        return std::nullopt;
    });
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);
    // Two refused polls give 1 + 2 * 2 = 5 marks.
    const size_t slow =
        find_line(run.lines, "[Debug]:Target connecting >>>>>kelvrano target connected...");
    ASSERT_LT(slow, run.lines.size());
    EXPECT_EQ(run.lines[slow - 1], "[Debug]:kelvrano initial connect target successfully ...");
    // The other two checks connect at their first poll.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), k_connected_first), 2);
    // Three polls for the first check, two refused and one answered, and one for each of the other
    // two.
    EXPECT_EQ(model.count(AT_CMD_TARGET_STATUS), 5u);
}

TEST(TargetOnline, NeverConnectingEndsTheLineAndTheRun) {
    SoundWriter model([](const Request &request, uint32_t) -> std::optional<Reply> {
        if (request.code == AT_CMD_TARGET_STATUS) {
            return Reply::nack(0x66);
        }
        return std::nullopt;
    });
    // Measures real time on a clock that cannot be set back, so this test takes at least ten
    // seconds to run.
    const auto start = std::chrono::steady_clock::now();
    const BenchmarkRun run = run_against(model);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(run.passed);
    EXPECT_GE(elapsed, std::chrono::milliseconds(10000));

    const uint32_t polls = model.count(AT_CMD_TARGET_STATUS);
    // How many polls fit into the wait depends on the machine, so the count is held to a range and
    // the expected line is built from the count seen. Three polls, for example, would give 1 + 2 *
    // 3 = 7 marks.
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 201u);
    std::string expected = "[Debug]:Target connecting >";
    for (uint32_t i = 0; i < polls; ++i) {
        expected += ">>";
    }
    ASSERT_FALSE(run.lines.empty());
    // The closing text is absent, yet the marks must form a line of their own. No error line may
    // follow them.
    EXPECT_EQ(run.lines.back(), expected);
    EXPECT_EQ(run.lines[run.lines.size() - 2],
              "[Debug]:kelvrano initial connect target successfully ...");
    EXPECT_EQ(run.requests.back().code, static_cast<uint32_t>(AT_CMD_TARGET_STATUS));
    // The run reaches its second connection only after the first check has passed, so a count of
    // one shows that it stopped here.
    EXPECT_EQ(model.count(AT_CMD_TARGET_INIT), 1u);
}

// The lines from the announcement of step 18 to the closing line.
std::vector<std::string> offline_lines(const BenchmarkRun &run) {
    const size_t from = find_line(run.lines, "[Debug]:query the offline programming status...");
    const size_t to =
        find_line(run.lines, "[Debug]:query the offline programming status finished ...", from);
    // Covers a missing opening line too, because from is then lines.size() and the second search
    // finds nothing. The empty result cannot match the non-empty lists the tests expect.
    if (to >= run.lines.size()) {
        return {};
    }
    return {run.lines.begin() + static_cast<std::ptrdiff_t>(from) + 1,
            run.lines.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST(OfflineProgramming, DoneAtTheFirstQueryPrintsNoProgress) {
    // An acknowledgement to this query means that programming has finished, while a busy reply
    // carries progress and leads to another query.
    SoundWriter model(fault_at(AT_CMD_QUERY_OFFLINE, 1, Reply::ack()));
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);
    EXPECT_EQ(offline_lines(run), std::vector<std::string>{"[Debug]:offline programming done ..."});
    EXPECT_EQ(model.count(AT_CMD_QUERY_OFFLINE), 1u);
}

TEST(OfflineProgramming, FailureIsReportedAndTheRunGoesOn) {
    reset_meter();
    // The fourth query is refused, so three progress reports come first. The second repeats 0 of 8
    // and prints nothing, which leaves two progress lines; 1 of 8 is 12.5 and shows as 12%.
    SoundWriter model(fault_at(AT_CMD_QUERY_OFFLINE, 4, Reply::nack(0x77)));
    const BenchmarkRun run = run_against(model);
    // A refusal here is the result of the offline programming and not a failed step, so the run
    // still passes. A query that cannot be sent, or a busy reply that is too short, ends the run
    // instead, as the step table shows.
    EXPECT_TRUE(run.passed);
    // Queries 1 to 3 report 0, 0 and 1 of 8 from a meter left at 100 % by the download.
    EXPECT_EQ(offline_lines(run), (std::vector<std::string>{
                                      "[Debug]:progress:>:0%",
                                      "[Debug]:progress:>>:12%",
                                      "[Error]:[00000077]:offline programming failure ...",
                                  }));
    EXPECT_EQ(model.count(AT_CMD_QUERY_OFFLINE), 4u);
    const size_t closing =
        find_line(run.lines, "[Debug]:query the offline programming status finished ...");
    ASSERT_LT(closing + 1, run.lines.size());
    EXPECT_EQ(run.lines[closing + 1], "[Debug]:kelvrano AT broadcast ...");
}

// Replies that keep the requested address but carry size bytes, with the reply's address field
// moved so that the printed address is seen to be the reply's own.
Fault memory_replies(uint32_t size, uint32_t shown_offset) {
    // Captures by value because the returned function outlives the parameters of this one.
    return [=](const Request &request, uint32_t) -> std::optional<Reply> {
        if (request.code != AT_CMD_READ_TARGET_MEMORY) {
            return std::nullopt;
        }
        // The reply is the address word, the size word and then the data. With an offset of
        // 0x40000000 a read at 0x20000000 is answered as 0x60000000, which makes it plain which of
        // the two addresses is printed.
        const uint32_t address = at_get_u32(request.payload.data() + 0);
        Bytes payload = u32_bytes(address + shown_offset);
        append(payload, u32_bytes(size));
        for (uint32_t i = 0; i < size; ++i) {
            payload.push_back(static_cast<uint8_t>(i));
        }
        return Reply::data(AT_RSP_TARGET_MEMORY, payload);
    };
}

TEST(MemoryWalk, ShortRepliesTakeMoreReadsAndEachRowEndsOnOvershoot) {
    SoundWriter model(memory_replies(200, 0x40000000));
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);
    const std::vector<Request> reads = requests_with(run, AT_CMD_READ_TARGET_MEMORY);
    // ceil(0x4000 / 200) = 82 and ceil(0x10000 / 200) = 328.
    ASSERT_EQ(reads.size(), 82u + 328u);
    // The next address is the requested one plus the 200 bytes received (0xC8). Had it been taken
    // from the reply's address field, the offset would show up here.
    EXPECT_EQ(at_get_u32(reads[1].payload.data() + 0), 0x200000C8u);
    EXPECT_EQ(at_get_u32(reads[81].payload.data() + 0), 0x20000000u + 81 * 200);
    // The 82nd read starts at offset 16200 and runs to 16400, past the SRAM end at 16384. Flash
    // still begins at its own base, so the overshoot is not carried over. The last flash read
    // likewise starts at 327 * 200 = 65400 and ends beyond 65536.
    EXPECT_EQ(at_get_u32(reads[82].payload.data() + 0), 0x08000000u);
    EXPECT_EQ(at_get_u32(reads[409].payload.data() + 0), 0x08000000u + 327 * 200);
    EXPECT_LT(find_line(run.lines, "[Debug]:(16K SRAM)memmory addr: 0x60000000, memory size: 200"),
              run.lines.size());
    EXPECT_LT(
        find_line(run.lines, "[Debug]:(128K Flash)memmory addr: 0x48000000, memory size: 200"),
        run.lines.size());
}

// A reply whose count cannot be dumped from what the frame carried fails the read; one whose bytes
// all arrived is dumped whole, even past what was asked.
struct MemoryReply {
    const char *name;
    // The count stated in the reply, set apart from the number of bytes that follow it so that the
    // two can disagree.
    uint32_t size_field;
    uint32_t data_bytes;
    bool passes;
};

void PrintTo(const MemoryReply &reply, std::ostream *os) {
    *os << reply.name;
}

class MemoryReplies : public testing::TestWithParam<MemoryReply> {};

TEST_P(MemoryReplies, AtTheThirdRead) {
    const MemoryReply &param = GetParam();
    // The third read asks for 0x20000000 + 2 * 256 = 0x20000200. Two good reads before it give the
    // failing cases a complete dump to find ahead of the error line.
    SoundWriter model([&](const Request &request, uint32_t n) -> std::optional<Reply> {
        if (request.code != AT_CMD_READ_TARGET_MEMORY || n != 3) {
            return std::nullopt;
        }
        Bytes payload = u32_bytes(at_get_u32(request.payload.data() + 0));
        append(payload, u32_bytes(param.size_field));
        // The address and size words already fill 8 bytes, so this appends exactly data_bytes of
        // filler, or nothing when that is 0.
        payload.resize(8 + param.data_bytes, 0xEE);
        return Reply::data(AT_RSP_TARGET_MEMORY, payload);
    });
    const BenchmarkRun run = run_against(model);
    EXPECT_EQ(run.passed, param.passes);
    if (param.passes) {
        EXPECT_LT(find_line(run.lines, "[Debug]:(16K SRAM)memmory addr: 0x20000200, memory size: " +
                                           std::to_string(param.size_field)),
                  run.lines.size());
        const std::vector<Request> reads = requests_with(run, AT_CMD_READ_TARGET_MEMORY);
        ASSERT_GT(reads.size(), 3u);
        // The walk moves on by what was received, not by the 256 bytes asked for: 300 bytes lead
        // to 0x2000032C.
        EXPECT_EQ(at_get_u32(reads[3].payload.data() + 0), 0x20000200u + param.size_field);
        return;
    }
    // The check of the line before the error needs two lines. Its rfind with position 0 tests for
    // a prefix, so the dumped values themselves do not matter.
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines.back(), "[Error]:[00000000]:kelvrano read target memory failure ...");
    // Nothing of the bad reply was shown: the line before is the second read's dump.
    EXPECT_EQ(run.lines[run.lines.size() - 2].rfind("[Debug]:$data block:[256]:{", 0), 0u);
    EXPECT_EQ(model.count(AT_CMD_READ_TARGET_MEMORY), 3u);
    EXPECT_EQ(run.requests.back().code, static_cast<uint32_t>(AT_CMD_READ_TARGET_MEMORY));
}

// A size of zero fails even with data behind it, since it would leave the read address where it
// was. The next two rows state more bytes than arrived, 300 against 256 and 256 against 100. The
// last row delivers all 300 it states and passes, though 256 were asked for.
const MemoryReply k_memory_replies[] = {
    {"SizeZero", 0, 0, false},
    {"SizeZeroWithData", 0, 256, false},
    {"SizeBeyondTheFrame", 300, 256, false},
    {"ShortFrame", 256, 100, false},
    {"LongerThanAskedAndReceived", 300, 300, true},
};

INSTANTIATE_TEST_SUITE_P(Replies, MemoryReplies, testing::ValuesIn(k_memory_replies),
                         [](const testing::TestParamInfo<MemoryReply> &info) {
                             return std::string(info.param.name);
                         });

TEST(OptionBytes, LengthBeyondTheFrameFailsTheStep) {
    // The reply states 20 option bytes but carries 12 behind the length word, 16 bytes in all.
    SoundWriter model(fault_at(AT_CMD_READ_OPTION_BYTE, 1, Reply::data(AT_RSP_OPTION_BYTE, [] {
                                   Bytes payload = u32_bytes(20);
                                   payload.resize(4 + 12, 0xCC);
                                   return payload;
                               }())));
    const BenchmarkRun run = run_against(model);
    EXPECT_FALSE(run.passed);
    ASSERT_GE(run.lines.size(), 2u);
    EXPECT_EQ(run.lines.back(), "[Error]:[00000000]:kelvrano read target option byte failure ...");
    // The announcement of the step stands directly before the error, so none of the 12 bytes that
    // did arrive were printed.
    EXPECT_EQ(run.lines[run.lines.size() - 2], "[Debug]:kelvrano read target option byte ...");
    EXPECT_EQ(run.requests.back().code, static_cast<uint32_t>(AT_CMD_READ_OPTION_BYTE));
}

TEST(TargetId, LengthAbove16DumpsTheSixteenBytesOfId) {
    // The first byte is the stated length, 40, well above the 16 bytes that id can hold. The frame
    // is long enough for all 40, so the limit has to come from the size of id and not from what
    // was received.
    Bytes payload{40};
    for (uint8_t i = 0; i < 16; ++i) {
        payload.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    payload.resize(64, 0x99); // bytes behind id that must not be dumped
    SoundWriter model(fault_at(AT_CMD_GET_TARGET_ID, 1, Reply::data(AT_RSP_TARGET_ID, payload)));
    const BenchmarkRun run = run_against(model);
    EXPECT_TRUE(run.passed);
    // The dump shows the limited length, 16, in its brackets and ends at 0xAF; a 0x99 in it would
    // mean that it ran past id.
    const size_t dump =
        find_line(run.lines, "[Debug]:$Target chip id[16]:{0xA0,0xA1,0xA2,0xA3,0xA4,0xA5,0xA6,"
                             "0xA7,0xA8,0xA9,0xAA,0xAB,0xAC,0xAD,0xAE,0xAF,}");
    ASSERT_LT(dump + 1, run.lines.size());
    EXPECT_EQ(run.lines[dump + 1], "[Debug]:kelvrano get target id successfully ...");
}

} // namespace
} // namespace kvat_test
