// host_app in one process over the kit's POSIX backend, with simulated writers on pseudo-terminals
// in place of the machine's ports. Every case runs in a process of its own under ctest: host_app
// and the progress meter are process-wide, and the golden transcript is a process's first run.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "at_protocol.h"
#include "pty.hpp"
#include "serial_port.hpp"
#include "serial_port_app.hpp"
#include "serial_sys.hpp"
#include "text.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::read_file;
using kvat_test::split_lines;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string k_header = "[Info ]:The serial port is as follows:\r\n";
const std::string k_description = "Kelvrano writer simulator";

std::string listing(const std::string &name, const std::string &description) {
    return "[Info ]:[Port:" + name + "]:" + description + "\r\n";
}

// One port's lines for a passing benchmark with a meter that has not moved yet.
std::string passing_port(const std::string &name) {
    return listing(name, k_description) + "[Info ]:>>>benchmark...\r\n" +
           read_file(KVAT_GOLDEN_FILE) + "[Debug]:>>>All passed...\r\n";
}

// One port's lines for a benchmark that fails at its first request with failure_line.
std::string failing_port(const std::string &name, const std::string &failure_line) {
    return listing(name, k_description) + "[Info ]:>>>benchmark...\r\n" +
           "[Debug]:kelvrano AT Init passed ...\r\n" + failure_line + "\r\n" + "[Error]:" + name +
           " benchmark failed...\r\n";
}

std::string unable(const std::string &name) {
    return "[Error]:Unable to connect to port:" + name + "\r\n";
}

// What the kit throws for a port that cannot be opened; the host prints it unchanged.
std::string open_error(const std::string &path) {
    serial::CSerialPort port;
    port.configure(path, 9600, 0, 8, 0, 0, 512);
    try {
        (void)port.open();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<opened>";
}

// Byte for byte, after a line-by-line pass so that a mismatch names its line.
void expect_text(const std::string &got, const std::string &want) {
    const std::vector<std::string> g = split_lines(got);
    const std::vector<std::string> w = split_lines(want);
    for (size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
        ASSERT_EQ(i < g.size() ? g[i] : "<end>", i < w.size() ? w[i] : "<end>") << "line " << i + 1;
    }
    EXPECT_EQ(got, want);
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

template <class Pred> bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using kvat_test::Pty;

// The kit's write system call, replaced for the whole test: installed before any port opens and
// put back only after host_app's port closed and its monitor ended, since the monitor writes too
// (close from the error handler wakes it through the same call).
enum class WriteMode { Real, Recording, Failing };
std::atomic<WriteMode> g_write_mode{WriteMode::Real};
std::mutex g_write_mutex;
std::vector<size_t> g_write_sizes; // under g_write_mutex

ssize_t seam_write(int fd, const void *data, size_t count) {
    switch (g_write_mode.load()) {
    case WriteMode::Recording: {
        const std::lock_guard guard(g_write_mutex);
        g_write_sizes.push_back(count);
        break;
    }
    case WriteMode::Failing:
        errno = EIO;
        return -1;
    case WriteMode::Real:
        break;
    }
    return ::write(fd, data, count);
}

std::vector<size_t> write_sizes() {
    const std::lock_guard guard(g_write_mutex);
    return g_write_sizes;
}

void record_writes() {
    {
        const std::lock_guard guard(g_write_mutex);
        g_write_sizes.clear();
    }
    g_write_mode = WriteMode::Recording;
}

class HostApp : public ::testing::Test {
protected:
    void SetUp() override { serial::sys.write = seam_write; }
    void TearDown() override {
        // Before the writers go, so that their lines closing is no unplug for the host.
        host_app.close_port();
        serial::set_port_lister({});
        g_write_mode = WriteMode::Real;
        serial::sys.write = serial::real_sys_calls().write;
    }

    sim::WriterSim &add_writer(std::initializer_list<const char *> faults = {}) {
        sim::Options options;
        for (const char *fault : faults) {
            options.add_fault(fault);
        }
        writers_.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers_.back()->start();
        add_port(writers_.back()->slave_path(), k_description);
        return *writers_.back();
    }

    void add_port(const std::string &name, const std::string &description) {
        ports_.push_back({name, description});
    }

    const std::string &name(size_t i) const { return ports_.at(i).port_name; }

    // Runs the host over the listed ports, as main does; its console output.
    std::string run() {
        serial::set_port_lister([ports = ports_] { return ports; });
        testing::internal::CaptureStdout();
        const int32_t result = host_app.run(false, serial_write, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        return out;
    }

    std::vector<std::unique_ptr<sim::WriterSim>> writers_;
    std::vector<serial::SerialPortInfo> ports_;
};

TEST_F(HostApp, NoPortsPrintsOnlyTheHeader) {
    EXPECT_EQ(run(), k_header);
}

TEST_F(HostApp, PassingRunPrintsTheGoldenBetweenThePortLines) {
    sim::WriterSim &writer = add_writer();
    expect_text(run(), k_header + passing_port(name(0)));
    EXPECT_TRUE(host_app.m_port.is_open()) << "the last port stays open until exit";
    EXPECT_EQ(writer.request_codes().back(), static_cast<uint32_t>(AT_CMD_RUN_FACTORY_FIRMWARE));
    EXPECT_TRUE(writer.host_settings_ok())
        << "the serial kit made the line raw 8N1 at 9600: " << writer.host_fault();
}

TEST_F(HostApp, PortsThatCannotBeOpenedAreReportedAndTheNextIsTried) {
    char dir[] = "/tmp/kvat-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/ttyMISSING0";
    const std::string plain = std::string(dir) + "/plain-file";
    std::ofstream(plain) << "not a terminal";
    add_port(missing, "unplugged");
    add_port(plain, "a file");
    add_writer({"refuse=1:0x9"});

    const std::string missing_error = open_error(missing);
    const std::string plain_error = open_error(plain);
    EXPECT_NE(missing_error, "<opened>");
    EXPECT_NE(plain_error, "<opened>");
    expect_text(run(), k_header + listing(missing, "unplugged") + missing_error + "\n" +
                           unable(missing) + listing(plain, "a file") + plain_error + "\n" +
                           unable(plain) +
                           failing_port(name(2), "[Error]:[00000009]:kelvrano AT get writer "
                                                 "information failure..."));
    std::remove(plain.c_str());
    rmdir(dir);
}

TEST_F(HostApp, TwoFailingPortsAreReportedInTurn) {
    add_writer({"refuse=1:0x7"});
    add_writer({"refuse=1:0x1234"});
    expect_text(
        run(),
        k_header +
            failing_port(name(0),
                         "[Error]:[00000007]:kelvrano AT get writer information failure...") +
            failing_port(name(1),
                         "[Error]:[00001234]:kelvrano AT get writer information failure..."));
}

// The broadcast's missing answer is no failure, so the unplug shows at the next request, which
// finds the port closed by the error notification instead of waiting out a time-out.
TEST_F(HostApp, UnpluggedWriterFailsTheNextStepAndTheNextPortIsTried) {
    sim::WriterSim &unplugged = add_writer({"hangup=400"});
    add_writer({"refuse=1:0x9"});
    const std::string out = run();
    EXPECT_FALSE(unplugged.serving());
    const std::string tail =
        "[Debug]:kelvrano AT broadcast passed ...\r\n"
        "[Debug]:>>>Target online bechmark ...\r\n"
        "[Error]:[00000026]:kelvrano initial connect target failure ...\r\n"
        "[Error]:" +
        name(0) + " benchmark failed...\r\n" +
        failing_port(name(1), "[Error]:[00000009]:kelvrano AT get writer information failure...");
    EXPECT_TRUE(ends_with(out, tail)) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

// The writer talks as soon as the port opens, before the first request is answered; read
// together with that reply the noise would make the engine drop both.
TEST_F(HostApp, NoiseAtOpenIsDroppedAndTheRunPasses) {
    add_writer({"noise=64"});
    expect_text(run(), k_header + passing_port(name(0)));
}

TEST_F(HostApp, ErrorNotificationClosesThePort) {
    Pty pty;
    ASSERT_TRUE(host_app.open_port(pty.path(), 9600, 0, 8, 0));
    pty.hang_up();
    ASSERT_TRUE(eventually([] { return !host_app.m_port.is_open(); }));
    const uint8_t bytes[4] = {'K', 'V', 'A', 'T'};
    EXPECT_FALSE(host_app.write(bytes, 4));
}

TEST_F(HostApp, WriteOnAClosedPortFailsWithoutReachingThePort) {
    record_writes();
    const uint8_t bytes[24] = {};
    EXPECT_FALSE(host_app.write(bytes, 24));
    at_frame frame{};
    frame.length = 24;
    EXPECT_FALSE(serial_write(&frame, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_TRUE(write_sizes().empty());
}

TEST_F(HostApp, FailedPortWriteIsFalse) {
    Pty pty;
    ASSERT_TRUE(host_app.open_port(pty.path(), 9600, 0, 8, 0));
    const uint8_t bytes[24] = {};
    g_write_mode = WriteMode::Failing;
    EXPECT_FALSE(host_app.write(bytes, 24));
    g_write_mode = WriteMode::Real;
    EXPECT_TRUE(host_app.write(bytes, 24));
}

// A far end that takes nothing: the engine's time-out ends the write, and the step fails.
TEST_F(HostApp, SerialWriteIsBoundedByTheEnginesTimeOut) {
    Pty pty;
    ASSERT_TRUE(host_app.open_port(pty.path(), 9600, 0, 8, 0));
    at_frame frame{};
    frame.length = sizeof frame - 4;
    bool failed = false;
    // The pty takes some kilobytes before it is full.
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = !serial_write(&frame, 10);
    }
    EXPECT_TRUE(failed);
}

TEST_F(HostApp, SerialWriteSendsExactlyTheFramesLengthBytes) {
    Pty pty;
    ASSERT_TRUE(host_app.open_port(pty.path(), 9600, 0, 8, 0));
    struct Case {
        uint32_t length;
        uint32_t timeout; // the engine's, which bounds the write
    };
    for (const Case c : {Case{24, AT_DEFAULT_TIMEOUT_MS}, Case{1063, 0}, Case{20, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(c.length);
        at_frame frame;
        auto *raw = reinterpret_cast<uint8_t *>(&frame);
        for (size_t i = 0; i < sizeof frame; ++i) {
            raw[i] = static_cast<uint8_t>(i * 13 + c.length);
        }
        frame.length = c.length;
        record_writes();
        ASSERT_TRUE(serial_write(&frame, c.timeout));
        g_write_mode = WriteMode::Real;
        const std::vector<size_t> sizes = write_sizes();
        EXPECT_EQ(pty.received_until_quiet(), Bytes(raw, raw + c.length));
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), c.length);
        if (c.length == 24) {
            EXPECT_EQ(sizes, std::vector<size_t>{24}) << "one write of the whole frame";
        }
    }
}

} // namespace
