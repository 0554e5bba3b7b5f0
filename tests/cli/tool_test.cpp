// kvat's commands end to end, in-process, through the real serial kit against a simulated writer
// on a pseudo-terminal: exit codes, JSON documents and what reached the writer.
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <unistd.h>

#include "app.hpp"
#include "errors.hpp"
#include "image.hpp"
#include "json_lines.hpp"
#include "kvat_run.hpp"
#include "records.hpp"
#include "serial_sys.hpp"
#include "session.hpp"
#include "temp_folder.hpp"
#include "user_text.hpp"
#include "uucp_lock.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::KvatRun;
using kvat_test::TempFolder;
using Bytes = std::vector<uint8_t>;

// Base for offsets when a test looks into the simulated writer's memory. The commands spell the
// same addresses out: k_flash + 0x310 is what "0x08000310" means on a command line.
constexpr uint32_t k_flash = 0x08000000u;

std::string text_of(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty vector, so
// a missing output shows up as a mismatch against the expected data.
Bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Byte i is seed + 7 * i modulo 256, so pattern(1000, 3) begins 3, 10, 17. The run repeats only
// after 256 bytes, and within that span a lost or shifted byte changes what is compared.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

// A test starts its simulated writer with start() or start_with(), runs commands with kvat(), and
// then checks the exit code, the output and what the simulator holds. Both kvat() and writer()
// dereference sim_, so a start has to come first. The folder is fresh for each test, and sim_,
// declared after it, is destroyed before it.
class KvatTool : public ::testing::Test {
protected:
    // May be called again within a test: the new simulator replaces the old one and starts in its
    // own initial state, which is why kvat() asks for the port path at each run.
    void start(sim::Options options = sim::Options()) {
        sim_ = std::make_unique<sim::WriterSim>(std::move(options));
        sim_->start();
    }
    // Builds the options from fault texts. In "silent=104@2", for example, 104 is the request code
    // and 2 picks the second such request; the digits after a colon are the fault's own values.
    void start_with(const std::vector<const char *> &faults) {
        sim::Options options;
        for (const char *fault : faults) {
            options.add_fault(fault);
        }
        start(std::move(options));
    }
    KvatRun kvat(std::vector<std::string> args) {
        // The port and --json go in front of the test's arguments. A test that wants plain text,
        // or its global options after the command, has to call kvat_test::run_kvat itself.
        args.insert(args.begin(), {"-p", sim_->slave_path(), "--json"});
        return kvat_test::run_kvat(std::move(args));
    }
    sim::WriterSim &writer() { return *sim_; }

    TempFolder folder_;
    std::unique_ptr<sim::WriterSim> sim_;
};

TEST_F(KvatTool, InfoShowsTheWriterRecordsFieldByField) {
    sim::Options options;
    // Exactly 32 characters are copied and the literal's closing zero is left out, so the command
    // must end the text at the size of the field and not look for a zero byte.
    std::memcpy(options.writer_info.sn, "SN-0123456789ABCDEF0123456789ABC", 32); // no terminator
    // A negative limit shows that the field is read as signed: the same 32 bits taken as unsigned
    // would come out as 4294967289.
    options.config.limit_number = -7;
    start(options);
    const KvatRun run = kvat({"info"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = run.json();
    EXPECT_EQ(doc["port"], writer().slave_path());
    EXPECT_EQ(doc["baud"], 115200);
    EXPECT_EQ(doc["writer"]["type"], "KVW-200");
    EXPECT_EQ(doc["writer"]["sn"], "SN-0123456789ABCDEF0123456789ABC");
    EXPECT_EQ(doc["writer"]["interface_version"], "AT2.1");
    EXPECT_EQ(doc["config"]["vendor"], "Kelvrano");
    EXPECT_EQ(doc["config"]["vext"], 33);
    EXPECT_EQ(doc["config"]["limit_number"], -7);
    EXPECT_EQ(doc["config"]["power_off_debounce"], 15);
    // The count makes the test fail when a field is added to the document or dropped from it, even
    // one that is not checked by name above.
    EXPECT_EQ(doc["config"].size(), 18u);
}

// The writer's texts are its own bytes: on the terminal they must not move the cursor or forge
// a line; the JSON document keeps them as they are.
TEST_F(KvatTool, WriterTextsCannotForgeLinesOnTheTerminal) {
    sim::Options options;
    const std::string forged = "\x1b[2J\r\nFAKE LINE";
    // Cleared first, so that the forged text is followed by zeros and not by the rest of the
    // default serial number; the last check compares the whole text.
    std::memset(options.writer_info.sn, 0, sizeof options.writer_info.sn);
    std::memcpy(options.writer_info.sn, forged.data(), forged.size());
    std::memcpy(options.config.model, "\x1b]0;x\x07\x9b", 7);
    start(options);
    const KvatRun text = kvat_test::run_kvat({"-p", writer().slave_path(), "info"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("sn: ?[2J??FAKE LINE\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("model: ?]0;x??\n"), std::string::npos) << text.out;
    for (const char control : {'\x1b', '\r', '\x07'}) {
        EXPECT_EQ(text.out.find(control), std::string::npos) << int(control);
    }
    EXPECT_EQ(kvat({"info"}).json()["writer"]["sn"], forged);
}

TEST_F(KvatTool, ConfigSetWritesTheNamedFieldsAndShowsWhatWasReadBack) {
    start();
    const KvatRun run =
        kvat({"config", "set", "vendor=Acme", "limit_number=-1", "in_debounce=0xFFFF", "erase=0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = run.json();
    EXPECT_EQ(doc["config"]["vendor"], "Acme");
    EXPECT_EQ(doc["config"]["limit_number"], -1);
    EXPECT_EQ(doc["config"]["in_debounce"], 65535);
    EXPECT_EQ(doc["config"]["erase"], 0);
    // The series is not among the assignments, so its old value must survive: the command has to
    // change the configuration the writer holds and not send one with blanks in it.
    EXPECT_EQ(doc["config"]["series"], "KVW");
    // Looks into the simulator as well, since the document alone could be repeating the arguments.
    const sim::WriterConfig stored = writer().config();
    EXPECT_STREQ(stored.vendor, "Acme");
    EXPECT_EQ(stored.limit_number, -1);
}

#ifndef _WIN32
// A result that never reached standard output (a full disk) is no success for a script.
TEST_F(KvatTool, AResultThatCannotBeWrittenOutIsNoSuccess) {
    start();
    // Writes to this device fail as if the disk were full although opening it succeeds. With
    // buffered output the error may appear only at the flush, so the tool has to check that as
    // well.
    FILE *full = std::fopen("/dev/full", "w");
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // The cases below hold bare pointers into this string, so it has to be a named variable that
    // outlives them.
    const std::string port = sim_->slave_path();
    const std::vector<std::vector<const char *>> cases = {
        {"kvat", "-p", port.c_str(), "info"},
        {"kvat", "-p", port.c_str(), "--json", "target", "id"},
        {"kvat", "--help"},
    };
    for (const auto &argv : cases) {
        FILE *err = std::tmpfile();
        // Calls the tool's entry point directly because the test must supply the failing output
        // stream itself; errors go to a temporary file that is read back below.
        const int exit_code = kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), full, err);
        std::rewind(err);
        // The buffer starts zeroed and the read leaves out its last byte, so strstr finds a
        // terminator however long the message is.
        char message[256] = {};
        (void)std::fread(message, 1, sizeof message - 1, err);
        std::fclose(err);
        EXPECT_EQ(exit_code, 2) << argv.back();
        EXPECT_NE(std::strstr(message, "cannot write standard output"), nullptr) << message;
    }
    std::fclose(full);
}
#endif

// Names go to the writer as bytes: nine umlauts take eighteen of its sixteen.
TEST_F(KvatTool, TooLongNamesAreCountedInBytes) {
    start();
    folder_.write("image.bin", "abc");
    const std::string umlauts =
        "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC";
    // A name can come in as an option or as a field assignment; both ways must count alike and
    // quote the name in the same words.
    const std::vector<std::vector<std::string>> cases = {
        {"project", "load", folder_.file("image.bin"), "--name", umlauts},
        {"config", "set", "vendor=" + umlauts},
    };
    for (const auto &args : cases) {
        const KvatRun run = kvat(args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find("'" + umlauts + "' is longer than 16 bytes"), std::string::npos)
            << run.err;
    }
    EXPECT_EQ(writer().bytes_received(), 0u);
}

// A value outside a signed field is quoted as given and named with the bound it passes.
TEST_F(KvatTool, SignedFieldValuesOutOfRangeNameTheirBound) {
    start();
    // The first two values lie one step outside the 32-bit signed range. In the third, 0x80000001
    // is 2147483649, and the bound is given in hex because the value was typed in hex.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"limit_number=2147483648", "field limit_number: '2147483648' is above 2147483647"},
        {"limit_number=-2147483649", "field limit_number: '-2147483649' is below -2147483648"},
        {"limit_number=-0x80000001", "field limit_number: '-0x80000001' is below -0x80000000"},
        {"limit_number=-x", "field limit_number: '-x' is not a number"},
    };
    for (const auto &[assignment, message] : cases) {
        const KvatRun run = kvat({"config", "set", assignment});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    EXPECT_EQ(writer().bytes_received(), 0u);
}

// Found before the port is opened: not one byte reaches the writer.
// A mistyped command is named in the message, not reported as a missing one.
TEST_F(KvatTool, UnknownCommandsAndOptionsAreNamed) {
    start();
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"config", "bogus"}, "unknown command 'bogus'"},
        {{"target", "--bogus"}, "unknown option '--bogus'"},
    };
    for (const auto &[args, message] : cases) {
        const KvatRun run = kvat(args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // The document must carry exactly this message, whereas the text on standard error may
        // have more around it.
        EXPECT_EQ(run.json()["error"]["message"], message);
    }
    EXPECT_EQ(writer().bytes_received(), 0u);
}

TEST_F(KvatTool, UsageErrorsSendNothing) {
    start();
    folder_.write("image.bin", "abc");
    // The data record's bytes add up to 01, so its checksum should be FF; FE makes the file
    // invalid. The same record with FF is used in the two files further down.
    folder_.write("bad.hex", ":0100000000FE\n:00000001FF\n");
    folder_.write("good.hex", ":00000001FF\n");
    folder_.write("app.ihx", ":0100000000FF\n:00000001FF\n");
    // Valid Intel HEX text under a .bin name: had the tool gone by the extension alone, it would
    // program the characters of the text as raw data.
    folder_.write("hex-text.bin", ":0100000000FF\n:00000001FF\n");
    const std::string bin = folder_.file("image.bin");
    // Many cases sit one step past a limit: 256 for a one-byte field, 17 characters for a 16-byte
    // name, 257 bytes for a broadcast. Two bytes from 0xFFFFFFFF would end at 0x100000001, beyond
    // the 32-bit address space.
    const std::vector<std::vector<std::string>> cases = {
        {"config", "set", "colour=1"},
        {"config", "set", "erase=256"},
        {"config", "set", "limit_number=2147483648"},
        {"config", "set", "model=12345678901234567"},
        {"config", "set", "erase"},
        {"read", "0x08000000", "0"},
        {"read", "0x0800000G", "16"},
        {"read", "0xFFFFFFFF", "2"},
        {"erase", "-1", "16"},
        {"read", "0", "16", "-o", folder_.file("missing/flash.bin")},
        {"read", "0", "16", "-o", folder_.path().string()},
        {"write", bin},
        {"write", folder_.file("good.hex"), "--address", "0"},
        {"write", folder_.file("app.ihx"), "--address", "0"},
        {"write", folder_.file("hex-text.bin"), "--address", "0"},
        {"project", "load", folder_.file("good.hex")},
        {"project", "load", folder_.file("hex-text.bin")},
        {"write", folder_.file("bad.hex")},
        {"write", folder_.file("missing.bin"), "--address", "0"},
        {"verify", bin},
        {"project", "load", bin, "--name", "seventeen-chars-x"},
        {"option-bytes", "write"},
        {"option-bytes", "write", "--vendor", "--user"},
        {"broadcast", ""},
        {"broadcast", std::string(257, 'x')},
        {"broadcast", "hi", "--byte", "256"},
        {"target", "connect", "--timeout", "0"},
        {"read", "0", "16", "--bogus"},
        {"--baud", "12345", "info"},
        {"--connect-baud", "1234", "info"},
    };
    for (const auto &args : cases) {
        const KvatRun run = kvat(args);
        EXPECT_EQ(run.exit_code, 2) << args[0] << " " << args.back() << "\n" << run.err;
        EXPECT_TRUE(run.json()["error"].is_object()) << run.out;
        EXPECT_FALSE(run.json()["error"].contains("code")) << "0 would mean acknowledged";
    }
    EXPECT_EQ(writer().bytes_received(), 0u);
}

// A terminal program that holds the port through a lock file only is not disturbed.
TEST_F(KvatTool, APortLockedByATerminalProgramIsBusyAndNotProbed) {
    start();
    // Copied into a string before setenv, which may invalidate the pointer getenv gave. An empty
    // copy stands for a variable that was not set.
    const std::string before = std::getenv("KVAT_LOCK_DIR") ? std::getenv("KVAT_LOCK_DIR") : "";
    // Points the lock lookup at the test's folder, so that a lock can be planted without touching
    // the system's lock files.
    setenv("KVAT_LOCK_DIR", folder_.path().c_str(), 1);
    // The parent process is certain to be a different process from this one and is normally still
    // running, so the lock can be taken neither for the tool's own nor for a stale one. The file
    // name comes from the serial kit, to match what the tool looks for.
    folder_.write(serial::detail::lock_file_name(writer().slave_path()),
                  std::to_string(getppid()) + "\n");
    const KvatRun run = kvat({"info"});
    // Put back right after the run, before the checks, since the environment is shared with the
    // later tests in this process.
    before.empty() ? unsetenv("KVAT_LOCK_DIR") : setenv("KVAT_LOCK_DIR", before.c_str(), 1);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "port_busy") << run.out;
    EXPECT_EQ(writer().bytes_received(), 0u);
}

// An empty name, NaN or a huge value is a usage error that names the option and the bound it
// really passes; an input is measured against what the command can take before it is read, so a
// 5 GiB file (sparse here) or an endless device ends in that error, not in memory exhaustion.
TEST_F(KvatTool, ArgumentsAndInputsOutOfBoundNameTheirBound) {
    start();
    const std::string huge = folder_.file("huge.bin");
    folder_.write("huge.bin", "");
    // Growing the file sets its length without writing data. 5 << 30 is 5368709120, the size
    // quoted in the messages below; it needs the 64-bit type, as it does not fit in 32 bits.
    std::filesystem::resize_file(huge, uint64_t{5} << 30);
    // The job names the huge file by a relative path, yet the message must show it in the test's
    // folder: paths in a job are resolved from the job file's place, not from the working
    // directory.
    folder_.write("huge.toml", "[job]\nname = \"T\"\nbaud = 115200\n[target]\n"
                               "flash = { address = 0x08000000, size = 0x20000 }\n"
                               "[files.app]\npath = \"huge.bin\"\naddress = 0x08000000\n"
                               "sha256 = \"" +
                                   std::string(64, '0') +
                                   "\"\n[[step]]\ndo = \"write\"\nimage = \"app\"\n");
    // The bounds follow from the place as well as the size: from 0xFFFFF000 up to 4 GiB there are
    // 0x1000 bytes, hence the 4096 in the last case. A device has no length to ask for, so there
    // the limit has to stop the reading itself.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--wait", "nan", "info"}, "--wait: 'nan' is not a number of seconds"},
        {{"--record", "", "info"}, "--record: may not be empty"},
        {{"--port", "", "info"}, "--port: may not be empty"},
        {{"read", "0", "16", "-o", ""}, "--output: may not be empty"},
        {{"write", huge, "--address", ""}, "--address: may not be empty"},
        {{"target", "connect", "--timeout", "1e12"},
         "--timeout: expected seconds above 0, at most 604800"},
        {{"broadcast", "hi", "--reply-timeout", "99999999999"},
         "--reply-timeout: expected milliseconds from 0 to 2147483647"},
        {{"write", huge, "--address", "0x08000000"},
         huge + ": 5368709120 bytes at this address run past the 4 GiB address space"},
        {{"project", "load", huge},
         huge + ": 5368709120 bytes; a project holds at most 4294967295"},
        {{"job", "check", folder_.file("huge.toml")},
         huge + ": 5368709120 bytes at this address run past the 4 GiB address space"},
#ifndef _WIN32
        {{"broadcast", "--file", "/dev/zero"},
         "/dev/zero: more than 256 bytes; at most 256 go in one broadcast"},
        {{"verify", "/dev/zero", "--address", "0xFFFFF000"},
         "/dev/zero: more than 4096 bytes at this address run past the 4 GiB address space"},
#endif
    };
    for (const auto &[args, message] : cases) {
        const KvatRun run = kvat(args);
        EXPECT_EQ(run.exit_code, 2) << message << "\n" << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    EXPECT_EQ(writer().bytes_received(), 0u);
}

// As users type them: global options after the command, and the error printed once.
TEST_F(KvatTool, GlobalOptionsMayFollowTheCommand) {
    start();
    const KvatRun id = kvat_test::run_kvat({"target", "id", "--json", "-p", sim_->slave_path()});
    ASSERT_EQ(id.exit_code, 0) << id.err;
    EXPECT_EQ(id.json()["id"], "4b56103200005aa51337c0de");

    // With -q a successful run must leave standard error empty, while the data still comes out,
    // here as a text dump whose lines begin with the address.
    const KvatRun quiet = kvat_test::run_kvat(
        {"read", "0x08000000", "16", "-p", sim_->slave_path(), "-q", "--baud", "57600"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(quiet.out.starts_with("08000000: ")) << quiet.out;

    // No port is given here, so the error must come from checking the options alone.
    const KvatRun bad = kvat_test::run_kvat({"info", "--baud", "0"});
    EXPECT_EQ(bad.exit_code, 2);
    // Compares all of standard error and not just a part of it; that is what proves the message is
    // not repeated.
    EXPECT_EQ(bad.err, "--baud: Value 0 not in range 1 to 4000000\n"
                       "Run with --help for more information.\n");
}

TEST_F(KvatTool, RawBinaryRoundTrip) {
    start();
    // 1000 is no multiple of the 256-byte blocks in which memory is read: three full blocks make
    // 768 and the fourth holds the remaining 232.
    const Bytes image = pattern(1000, 3);
    folder_.write("image.bin", text_of(image));
    const KvatRun write = kvat({"write", folder_.file("image.bin"), "--address", "0x08000310"});
    ASSERT_EQ(write.exit_code, 0) << write.err;
    EXPECT_EQ(write.json()["bytes"], 1000);
    EXPECT_EQ(write.json()["verified"], true);
    // Checked in the simulator before the read, so that an error made alike in writing and reading
    // cannot cancel out.
    EXPECT_EQ(writer().memory(k_flash + 0x310, 1000), image);

    const KvatRun read = kvat({"read", "0x08000310", "1000", "-o", folder_.file("back.bin")});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(file_bytes(folder_.file("back.bin")), image);
}

TEST_F(KvatTool, IntelHexRoundTripWithTwoSegments) {
    start();
    // The first segment runs from 0x0FF0 for 40 bytes and so crosses 0x1000, ending at 0x1017. The
    // gap before 0x2000 must keep the two apart as separate segments.
    const kvat::Image image = {{k_flash + 0x0FF0, pattern(40, 1)},
                               {k_flash + 0x2000, pattern(300, 9)}};
    folder_.write("image.hex", kvat::format_ihex(image));
    const KvatRun write = kvat({"write", folder_.file("image.hex")});
    ASSERT_EQ(write.exit_code, 0) << write.err;
    EXPECT_EQ(write.json()["segments"].size(), 2u);

    // The upper-case extension must still select Intel HEX as the output format.
    const KvatRun read = kvat({"read", "0x08002000", "300", "-o", folder_.file("back.HEX")});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    std::ifstream in(folder_.file("back.HEX"));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The parsed images are compared and not the texts, so the length of the records does not
    // matter; the 300 bytes must come back as one segment at their address.
    EXPECT_EQ(kvat::parse_ihex(text), kvat::Image{image[1]});
    EXPECT_EQ(writer().memory(k_flash + 0x0FF0, 40), image[0].data);
}

// A file with RAM data as well: the writer erases only flash, and RAM needs no erase.
TEST_F(KvatTool, AFileWithRamDataIsWrittenWhereTheWriterWillNotErase) {
    start();
    const kvat::Image image = {{k_flash + 0x100, pattern(300, 2)}, {0x20000100, pattern(40, 7)}};
    folder_.write("mixed.hex", kvat::format_ihex(image));
    const KvatRun run = kvat({"write", folder_.file("mixed.hex")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The refused erase is only a notice on standard error here, with exit code 0, because the
    // verify after the write has confirmed the data.
    EXPECT_NE(run.err.find("written there without an erase"), std::string::npos) << run.err;
    EXPECT_EQ(writer().memory(k_flash + 0x100, 300), image[0].data);
    EXPECT_EQ(writer().memory(0x20000100, 40), image[1].data);

    // Nothing would check a write over a refused erase: the refusal ends it.
    const KvatRun unchecked = kvat({"write", folder_.file("mixed.hex"), "--no-verify"});
    EXPECT_EQ(unchecked.exit_code, 1) << unchecked.err;
    EXPECT_EQ(unchecked.json()["error"]["name"], "writer_refused");
}

// NOR flash only clears bits, so a write without its erase shows up in the verify.
TEST_F(KvatTool, WriteWithoutEraseFailsItsVerify) {
    start();
    // The two patterns share no set bits. Writing 0xF0 over an unerased 0x0F leaves 0x0F & 0xF0 =
    // 0x00, so the very first byte differs and the message names the start address.
    folder_.write("a.bin", std::string(64, '\x0F'));
    folder_.write("b.bin", std::string(64, '\xF0'));
    ASSERT_EQ(kvat({"write", folder_.file("a.bin"), "--address", "0x08000400"}).exit_code, 0);
    const KvatRun run =
        kvat({"write", folder_.file("b.bin"), "--address", "0x08000400", "--no-erase"});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_NE(run.err.find("0x08000400"), std::string::npos) << run.err;
}

TEST_F(KvatTool, ReadWithoutFileGivesTheBytesInHex) {
    start();
    // 300 bytes take more than one 256-byte block, so the test also covers joining the blocks in
    // the right order.
    const KvatRun run = kvat({"read", "0x20000000", "300"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Bytes expected = *writer().memory(0x20000000, 300);
    EXPECT_EQ(run.json()["data"], kvat::hex_string(expected.data(), expected.size()));
}

TEST_F(KvatTool, VerifyNamesTheFirstDifferingAddress) {
    start();
    Bytes image = pattern(600, 5);
    folder_.write("a.bin", text_of(image));
    ASSERT_EQ(kvat({"write", folder_.file("a.bin"), "--address", "0x08000000"}).exit_code, 0);
    // Offset 517 is 0x205, which gives the address 0x08000205. The second change, at 590, must not
    // be the one reported.
    image[517] ^= 0x10;
    image[590] ^= 0x01;
    folder_.write("b.bin", text_of(image));
    const KvatRun run = kvat({"verify", folder_.file("b.bin"), "--address", "0x08000000"});
    EXPECT_EQ(run.exit_code, 5);
    const auto error = run.json()["error"];
    EXPECT_EQ(error["name"], "verify_failed");
    EXPECT_NE(error["message"].get<std::string>().find("0x08000205"), std::string::npos);
    EXPECT_EQ(error["address"], 0x08000205);
    EXPECT_EQ(error["expected"], image[517]);
    // The writer still holds the byte from before the change, and flipping the same bit again
    // gives it back.
    EXPECT_EQ(error["read"], image[517] ^ 0x10);
    // A mismatch is found by the tool's own comparison; the writer reported no error, so there is
    // no writer code to show.
    EXPECT_FALSE(error.contains("code"));
}

TEST_F(KvatTool, TargetCommands) {
    sim::Options options;
    // The target's status is refused three times at first, so the first command succeeds only if
    // it keeps asking instead of giving up at a refusal.
    options.status_refusals = 3;
    start(options);
    const KvatRun id = kvat({"target", "id"});
    ASSERT_EQ(id.exit_code, 0) << id.err;
    EXPECT_EQ(id.json()["id"], "4b56103200005aa51337c0de");
    EXPECT_EQ(kvat({"target", "connect"}).json()["connected"], true);
    // The range names a single byte, but the 2048 bytes from that address are expected to read
    // 0xFF afterwards.
    const KvatRun erase = kvat({"erase", "0x08000800", "1"});
    EXPECT_EQ(erase.exit_code, 0) << erase.err;
    EXPECT_EQ(writer().memory(k_flash + 0x800, 2048), Bytes(2048, 0xFF));
}

TEST_F(KvatTool, TargetThatNeverConnectsEndsWithTheLastRefusal) {
    sim::Options options;
    // Far more refusals than fit into the 0.3 seconds below, so it is the time-out that ends the
    // wait. The error then has the writer's last code next to the tool's own name for the failure.
    options.status_refusals = 1000000;
    start(options);
    const KvatRun run = kvat({"target", "connect", "--timeout", "0.3"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.json()["error"]["code"], kvat::code_text(sim::kErrTargetConnecting));
    EXPECT_EQ(run.json()["error"]["name"], "target_not_connected");
}

TEST_F(KvatTool, OptionBytes) {
    start();
    ASSERT_EQ(kvat({"option-bytes", "write", "--user"}).exit_code, 0);
    const KvatRun run = kvat({"option-bytes", "read"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Twelve bytes make 24 hex digits. Each byte is followed by its complement, as in aa 55 or 3f
    // c0, so a lost or swapped byte is easy to see here.
    EXPECT_EQ(run.json()["data"], "aa55ff00ff00ff003fc0ff00");
    EXPECT_EQ(run.json()["length"], 12);
}

TEST_F(KvatTool, ProjectLoadThenInfo) {
    start();
    const Bytes image = pattern(700, 11);
    folder_.write("firmware-v2.bin", text_of(image));
    // Without --name the project takes the file's name, less its folder and extension.
    const KvatRun load = kvat({"project", "load", folder_.file("firmware-v2.bin")});
    ASSERT_EQ(load.exit_code, 0) << load.err;
    EXPECT_EQ(load.json()["name"], "firmware-v2");
    EXPECT_EQ(writer().project(), image);
    const KvatRun info = kvat({"project", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(info.json()["size"], 700);
    // Computed from the test's own image, so the writer's figure is checked against the file and
    // not against another answer of the writer.
    EXPECT_EQ(info.json()["crc32"], at_crc32(image.data(), 700));
    EXPECT_TRUE(info.json()["enabled"].is_boolean());
}

TEST_F(KvatTool, OfflineProgramming) {
    sim::Options options;
    options.initial_project = pattern(64, 1);
    // Each status command uses up one of the three busy answers, so progress over a total of 10
    // reads 0, 5 and 10, and the fourth query finds the run finished. The order of the commands
    // below therefore matters.
    options.offline_busy_queries = 3;
    options.offline_total = 10;
    start(options);
    ASSERT_EQ(kvat({"offline", "start"}).exit_code, 0);
    const KvatRun status = kvat({"offline", "status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.json()["state"], "running");
    EXPECT_EQ(status.json()["total"], 10);
    EXPECT_EQ(status.json()["done"], 0);
    EXPECT_EQ(kvat({"offline", "status"}).json()["done"], 5);
    EXPECT_EQ(kvat({"offline", "status"}).json()["done"], 10);
    EXPECT_EQ(kvat({"offline", "status"}).json()["state"], "done");
    // With --wait the command does the polling itself and returns only once the run has ended.
    const KvatRun wait = kvat({"offline", "start", "--wait"});
    ASSERT_EQ(wait.exit_code, 0) << wait.err;
    EXPECT_EQ(wait.json()["state"], "done");
}

TEST_F(KvatTool, OfflineFailureAndEndlessBusy) {
    sim::Options failing;
    failing.initial_project = pattern(64, 1);
    failing.add_fault("offline-fail=1:0x77");
    start(failing);
    const KvatRun failed = kvat({"offline", "start", "--wait"});
    EXPECT_EQ(failed.exit_code, 1);
    // The writer's code is shown with eight hex digits, so the fault's 0x77 becomes 0x00000077.
    EXPECT_EQ(failed.json()["error"]["code"], "0x00000077");

    sim::Options busy;
    busy.initial_project = pattern(64, 1);
    busy.offline_busy_queries = 1000000;
    // Replaces the failing writer by one that stays busy, so nothing of the first run carries
    // over.
    start(busy);
    const KvatRun endless = kvat({"offline", "start", "--wait", "--timeout", "0.5"});
    // A run that is still busy at the time-out ends with 4, unlike the failed run above with 1;
    // the writer's last answer stays in the error as its code.
    EXPECT_EQ(endless.exit_code, 4);
    EXPECT_EQ(endless.json()["error"]["code"], "0x0000000D");
}

TEST_F(KvatTool, BroadcastFirmwareRun) {
    sim::Options options;
    options.broadcast_answer = true;
    start(options);
    const KvatRun broadcast =
        kvat({"broadcast", "hello", "--byte", "7", "--word", "0x1234", "--reply-timeout", "500"});
    ASSERT_EQ(broadcast.exit_code, 0) << broadcast.err;
    // These are the bytes of "hello" in hex: the simulator sends the broadcast text back as its
    // answer.
    EXPECT_EQ(broadcast.json()["answer"]["data"], "68656c6c6f");
    EXPECT_EQ(kvat({"firmware", "run"}).exit_code, 0);
}

TEST_F(KvatTool, WriterFailuresMapToTheirExitCodes) {
    struct Case {
        std::vector<const char *> faults;
        std::vector<std::string> args;
        int exit_code;
        const char *name;
    };
    // A refusal and a reply that does not fit the request both end with exit code 1, and only the
    // name tells them apart; silence ends with 4. Reading 600 bytes takes requests for 256, 256
    // and 88, so the fault at "104@2" hits the middle one.
    const std::vector<Case> cases = {
        {{"refuse=1:0x55"}, {"info"}, 1, "writer_refused"},
        {{"refuse=104@2:0x102"}, {"read", "0x08000000", "600"}, 1, "writer_refused"},
        {{"short-read=10", "overclaim=6"}, {"read", "0x08000000", "16"}, 1, "short_reply"},
        {{"overclaim=8"}, {"read", "0x08000000", "16"}, 1, "unexpected_reply"},
        {{"empty-read"}, {"read", "0x08000000", "16"}, 1, "unexpected_reply"},
        {{"silent=*"}, {"info"}, 4, "no_writer"},
    };
    for (const Case &c : cases) {
        // Each case gets a new writer, since the request counts behind texts such as "@2" have to
        // begin afresh.
        start_with(c.faults);
        const KvatRun run = kvat(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << *c.faults.begin() << "\n" << run.err;
        EXPECT_EQ(run.json()["error"]["name"], c.name) << *c.faults.begin();
    }
}

// Options for a writer that starts at the given rate and follows a request to change it, so a test
// can see both the switch and the way back.
sim::Options writer_at(uint32_t baud) {
    sim::Options options;
    options.follow_baud = true;
    options.start_baud = baud;
    return options;
}

TEST_F(KvatTool, FindsTheWriterAtAnotherRateSwitchesAndRestores) {
    start(writer_at(115200));
    const KvatRun run = kvat({"--baud", "230400", "info"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The document gives the rate the command worked at; the rate the writer was found at appears
    // only in the notice on standard error.
    EXPECT_EQ(run.json()["baud"], 230400);
    EXPECT_NE(run.err.find("found the writer at 115200 baud"), std::string::npos) << run.err;
    EXPECT_EQ(writer().baudrate(), 115200u);
    const std::vector<uint32_t> codes = writer().request_codes();
    ASSERT_FALSE(codes.empty());
    // Putting the rate back must be the last thing sent, because requests after it would go out at
    // a rate the writer has just left.
    EXPECT_EQ(codes.back(), AT_CMD_SET_BAUDRATE);

    // The first run has put the writer back to 115200, so this one has to switch again; with
    // --no-restore the new rate stays.
    const KvatRun kept = kvat({"--baud", "57600", "--no-restore", "info"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(writer().baudrate(), 57600u);
}

// A UART that cannot go above 115200 baud: it keeps the rate it had, as drivers do.
int tcsetattr_up_to_115200(int fd, int when, const struct termios *settings) {
    termios kept = *settings;
    // Compares the system's speed constants, relying on faster rates having larger ones.
    if (cfgetospeed(settings) > B115200) {
        // Only the two speeds are taken from the current settings; the others are applied as
        // asked. The call still succeeds, so a caller learns of the refused rate only by reading
        // the settings back.
        termios current{};
        if (serial::real_sys_calls().tcgetattr(fd, &current) != 0) {
            return -1;
        }
        cfsetispeed(&kept, cfgetispeed(&current));
        cfsetospeed(&kept, cfgetospeed(&current));
    }
    // Goes to the real call and not through serial::sys, which points at this function during the
    // test and would call it again without end.
    return serial::real_sys_calls().tcsetattr(fd, when, &kept);
}

#ifdef __linux__
// A UART whose framing-error count goes up by one at every look.
int ioctl_counting_framing_errors(int fd, unsigned long request, void *argument) {
    static std::atomic<int> framing{0};
    if (request == TIOCGICOUNT) {
        *static_cast<serial_icounter_struct *>(argument) = serial_icounter_struct{};
        // fetch_add returns the value before the addition, so successive looks see 0, 1, 2 and so
        // on. The one framing error expected in the test below is the difference between two
        // neighbouring looks.
        static_cast<serial_icounter_struct *>(argument)->frame = framing.fetch_add(1);
        return 0;
    }
    return serial::real_sys_calls().ioctl(fd, request, argument);
}

// Errors while the rate is searched are expected; those after it are named.
TEST_F(KvatTool, LineErrorsAfterTheWriterAnsweredAreNamed) {
    start();
    serial::sys.ioctl = ioctl_counting_framing_errors;
    const KvatRun run = kvat({"target", "id"});
    // The table of system calls is shared by the whole process, so it is restored before the
    // checks and the tests that follow.
    serial::sys = serial::real_sys_calls();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("the port reported 1 framing error on received bytes"),
              std::string::npos)
        << run.err;
}
#endif

// The search passes over the rates the port refuses; the rates the user asked for do not.
TEST_F(KvatTool, RatesThePortRefusesAreSkippedOnlyInTheSearch) {
    // A silent writer forces the search through all its rates; had it answered at one of them, the
    // later ones might not have been tried.
    start_with({"silent=*"});
    serial::sys.tcsetattr = tcsetattr_up_to_115200;
    const KvatRun search = kvat({"-v", "info"});
    const KvatRun connect = kvat({"--connect-baud", "460800", "info"});
    const KvatRun work = kvat({"--baud", "921600", "info"});
    serial::sys = serial::real_sys_calls();

    EXPECT_EQ(search.exit_code, 4) << search.err;
    EXPECT_EQ(search.json()["error"]["name"], "no_writer");
    for (const char *rate : {"230400", "460800", "921600"}) {
        EXPECT_NE(search.err.find(std::string("does not take ") + rate + " baud"),
                  std::string::npos)
            << search.err;
    }
    // 115200 itself is within what the fake port takes, so it must not be listed with the refused
    // rates.
    EXPECT_EQ(search.err.find("does not take 115200"), std::string::npos) << search.err;
    // A rate named by the user is not replaced by another: the run ends as a port error with exit
    // code 3, and not as a missing writer with 4.
    for (const KvatRun *run : {&connect, &work}) {
        EXPECT_EQ(run->exit_code, 3) << run->err;
        EXPECT_EQ(run->json()["error"]["name"], "port_error");
        EXPECT_NE(run->json()["error"]["message"].get<std::string>().find(
                      "refused these settings: baud rate."),
                  std::string::npos);
    }
}

TEST_F(KvatTool, WorksAtTheFoundRateWhenTheWriterRefusesTheSwitch) {
    sim::Options options = writer_at(9600);
    // The request to change the rate is refused with 0x42. That is no failure of the command: it
    // stays at 9600, says so on standard error and reports 9600 as its rate.
    options.add_fault("refuse=6:0x42");
    start(options);
    const KvatRun run = kvat({"--baud", "921600", "target", "id"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json()["baud"], 9600);
    EXPECT_NE(run.err.find("did not switch to 921600"), std::string::npos) << run.err;
    EXPECT_EQ(writer().baudrate(), 9600u);
}

// The writer takes the work rate and the answer to the confirming request there is lost; at the
// rate it was found at it does not answer either, having switched: the command fails, and the
// rate is put back from where the writer said it went.
TEST_F(KvatTool, UnansweredConfirmationAtTheWorkRatePutsTheRateBack) {
    sim::Options options = writer_at(9600);
    // Request 1 asks for the writer's information. The first one finds the writer at 9600; the
    // second is the confirmation after the switch, and it stays unanswered.
    options.add_fault("silent=1@2");
    start(options);
    // Shortens the wait for a reply to 200 milliseconds for this run, so that the lost answers do
    // not cost the full time-out; the variable is removed again right after it.
    setenv("KVAT_REPLY_TIMEOUT_MS", "200", 1);
    const KvatRun run = kvat({"--baud", "921600", "info"});
    unsetenv("KVAT_REPLY_TIMEOUT_MS");
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(writer().baudrate(), 9600u) << run.err;
}

TEST_F(KvatTool, CtrlCEndsTheOfflineWaitAndRestoresTheRate) {
    sim::Options options = writer_at(9600);
    options.initial_project = pattern(64, 1);
    // Keeps the offline run busy for longer than the test lasts, so that only the interruption can
    // end the wait.
    options.offline_busy_queries = 1000000;
    start(options);
    // The command runs in this process, so a second thread can raise the flag while the main
    // thread is inside the wait. The half second gives the command time to get there.
    std::thread interrupt([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kvat::interrupt_flag().store(true);
    });
    const KvatRun run = kvat({"offline", "start", "--wait"});
    // The thread is joined before the flag is cleared; a store arriving after that would interrupt
    // the status command below or a later test.
    interrupt.join();
    kvat::interrupt_flag().store(false);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "interrupted");
    EXPECT_EQ(writer().baudrate(), 9600u);
    EXPECT_EQ(kvat({"offline", "status"}).exit_code, 0) << "the port was left free";
}

// Ctrl-C while waiting for a port is an interruption, not a port that failed to appear. (Here
// the flag is up before the wait: without a signal nothing would wake the wait to look at it.)
TEST_F(KvatTool, CtrlCEndsTheWaitForAPort) {
    kvat::interrupt_flag().store(true);
    // The port's path lies in the test's empty folder and so does not exist. If the flag were not
    // looked at, the command would wait ten minutes for it.
    const KvatRun run =
        kvat_test::run_kvat({"--json", "--wait", "600", "-p", folder_.file("ttyUSB9"), "info"});
    kvat::interrupt_flag().store(false);
    EXPECT_EQ(run.exit_code, 130) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "interrupted") << run.out;
}

// Junk that an adapter glues in front of a reply costs neither a time-out nor a retry.
TEST_F(KvatTool, NoiseGluedToRepliesIsSkipped) {
    start_with({"garbage=104@2:12:0", "badcrc=104@3:0"});
    // With no retries allowed, a reply given up because of the junk in front of it would fail the
    // command at once.
    const KvatRun run = kvat({"--retries", "0", "read", "0x20000000", "1024"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.json()["length"], 1024);
    // Reading 1024 bytes takes four requests of 256, and the session around them the other six; a
    // repeated request would make eleven.
    EXPECT_EQ(writer().request_codes().size(), 10u) << "no request was repeated";
}

// Costs one engine time-out (5 s): the one test that waits for it.
TEST_F(KvatTool, RetriesAReadThatDrewNoAnswer) {
    start_with({"silent=104@2"});
    const std::string record = folder_.file("production.jsonl");
    // 768 bytes are three blocks of 256, so the unanswered second request lies in the middle of
    // the read.
    const KvatRun run = kvat({"--record", record, "read", "0x20000000", "768"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = kvat_test::json_file_lines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["retries"], 1) << "a retry is no longer invisible";
    std::vector<uint32_t> reads;
    for (const sim::LoggedRequest &request : writer().requests()) {
        if (request.code == AT_CMD_READ_TARGET_MEMORY) {
            // The payload begins with the address, low byte first. Its lower 16 bits are enough to
            // tell the blocks apart: 0x20000100 gives 0x100.
            reads.push_back(request.payload[0] | request.payload[1] << 8);
        }
    }
    // Only the unanswered block is asked for twice; the read neither starts over nor skips ahead.
    EXPECT_EQ(reads, (std::vector<uint32_t>{0, 0x100, 0x100, 0x200}));
}

TEST_F(KvatTool, TheRecordOfAReadNamesItsFileAndTheCrcOfItsData) {
    start();
    const std::string record = folder_.file("production.jsonl");
    const KvatRun run =
        kvat({"--record", record, "read", "0x08000010", "300", "-o", folder_.file("out.hex")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Bytes data = *writer().memory(k_flash + 0x10, 300);
    // The checksum covers the 300 bytes read, not the text of the Intel HEX file they were stored
    // in.
    EXPECT_EQ(run.json()["crc32"], at_crc32(data.data(), 300));
    const auto lines = kvat_test::json_file_lines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["command"], "read");
    EXPECT_EQ(lines[0]["output"], folder_.file("out.hex"));
    EXPECT_EQ(lines[0]["data_crc32"], at_crc32(data.data(), 300));
    EXPECT_EQ(lines[0]["exit_code"], 0);
    // The file a read creates is recorded as "output"; "file" must be absent, so that nobody takes
    // it for an input of the command.
    EXPECT_FALSE(lines[0].contains("file")) << lines[0];
}

// The command's result is shown as it happened, but without its record it is no pass.
TEST_F(KvatTool, ALostRecordLineEndsWithItsOwnExitCode) {
    start();
    const KvatRun run = kvat({"--record", "/dev/full", "target", "id"});
    // The command itself went well and its document is still printed; the exit code changes from 0
    // to 6 only because the record was lost.
    EXPECT_EQ(run.exit_code, 6) << run.err;
    EXPECT_EQ(run.json()["id"], "4b56103200005aa51337c0de");
    EXPECT_NE(run.err.find("kvat: error: --record /dev/full: the line of " + writer().slave_path() +
                           " was not stored"),
              std::string::npos)
        << run.err;
}

// Appending the record to the command's own input or output would spoil one of them.
TEST_F(KvatTool, TheRecordCannotBeTheCommandsOwnFile) {
    start();
    folder_.write("app.bin", "firmware");
    // A hard link gives the same file a second name that no comparison of paths can recognise; the
    // tool has to compare the files themselves.
    ASSERT_EQ(link((folder_.path() / "app.bin").c_str(), (folder_.path() / "same.bin").c_str()), 0);
    const std::string app = folder_.file("app.bin");
    const std::string spelled = (folder_.path() / "." / "app.bin").string();
    // The same file is given by the same path, through the hard link and with "/./" in the path.
    // In the last case it does not exist yet, so there the names have to be compared.
    const std::vector<std::vector<std::string>> cases = {
        {"--record", app, "write", app, "--address", "0x08000000"},
        {"--record", folder_.file("same.bin"), "write", app, "--address", "0x08000000"},
        {"--record", spelled, "project", "load", app},
        {"--record", folder_.file("new.bin"), "read", "0", "16", "-o", folder_.file("new.bin")},
    };
    for (const auto &args : cases) {
        const KvatRun run = kvat(args);
        EXPECT_EQ(run.exit_code, 2) << args[1] << "\n" << run.err;
        EXPECT_NE(run.err.find("is also the command's"), std::string::npos) << run.err;
    }
    EXPECT_EQ(file_bytes(app), Bytes({'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e'}));
    // The refusal must come before the record or the output is opened, as opening either for
    // writing would already have created the file.
    EXPECT_FALSE(std::filesystem::exists(folder_.file("new.bin")));
    EXPECT_EQ(writer().bytes_received(), 0u);
}

TEST_F(KvatTool, TraceShowsEveryFrameDecoded) {
    start();
    const KvatRun run = kvat({"--trace", "project", "info"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // In these lines the frame length is the payload plus 20: 24 for 4 bytes, 84 for 64 and 29 for
    // 9. The bytes 4b56572d are "KVW-", the start of the writer's type.
    for (const char *line :
         {"-> get-writer-info(1) length 24 payload 4 [00000000] crc ok",
          "<- writer-info(2) length 84 payload 64 [4b56572d", "-> get-project-info(200) length 24",
          "<- project-info(201) length 29 payload 9"}) {
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
}

TEST_F(KvatTool, UnpluggedDuringReadLeavesNoFileAndSaysHowFarItGot) {
    // The port goes away at the third read request, after two blocks of 256 bytes have arrived,
    // hence the 512 in the message.
    start_with({"hangup=104@3"});
    const KvatRun run = kvat({"read", "0x08000000", "2048", "-o", folder_.file("dump.bin")});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find("stopped after 512 of 2048 bytes"), std::string::npos) << run.err;
    // The folder must be quite empty: neither a partial dump.bin nor a temporary file under
    // another name may stay behind.
    EXPECT_TRUE(folder_.names().empty());
}

TEST_F(KvatTool, UnpluggedDuringProjectLoadSaysHowFarItGot) {
    // The fourth data request is cut off, so three blocks of 256 bytes count as loaded: 768 of
    // 1500. The unfinished block is not included in the figure.
    start_with({"hangup=203@4"});
    folder_.write("app.bin", std::string(1500, 'p'));
    const KvatRun run = kvat({"project", "load", folder_.file("app.bin")});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.json()["error"]["name"], "port_unplugged");
    EXPECT_NE(run.err.find("stopped after 768 of 1500 bytes"), std::string::npos) << run.err;
}

} // namespace
