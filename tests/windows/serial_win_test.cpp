// The Windows backend of the serial kit. The cases with a writer behind a COM port need the ports
// that scripts/test.d/60-windows maps under wine to simulated writers:
//   KVAT_WINE_SPLIT_PORT   a writer that sends its replies in small pieces
//   KVAT_WINE_NOISE_PORT   a writer that sends junk bytes whenever the port is opened
//   KVAT_WINE_HANGUP_PORT, KVAT_WINE_HANGUP2_PORT
//                          writers that hang up at the first get-writer-info request
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "at_protocol.h"
#include "serial_port.hpp"
#include "serial_win.hpp"

namespace {

using serial::PortSettings;
using serial::SerialPortInfo;
using serial::detail::MappedPort;
using serial::detail::PnpPort;

// A COM port that no wine prefix of these tests maps.
const char k_unmapped_port[] = "COM199";

std::string port_from_env(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr ? value : "";
}

#define NEED_PORT(name, variable)                                                                  \
    const std::string name = port_from_env(variable);                                              \
    if (name.empty()) {                                                                            \
        GTEST_SKIP() << variable << " is not set (scripts/test.d/60-windows sets it)";             \
    }

TEST(WinPortList, MergesBothSourcesInNaturalOrderWithTrimmedDescriptions) {
    const std::vector<MappedPort> mapped = {
        {"COM10", "\\Device\\Serial9"},  {"com2", "\\Device\\VCP0"},
        {"COM3", "\\Device\\Silabser0"}, {"COM4", ""},
        {"COM11", "\\Device\\Serial10"},
    };
    const std::vector<PnpPort> pnp = {
        {"COM3", "  CP210x USB to UART Bridge  (COM3)"},
        {"COM2", "USB Serial Port (COM2)"},
        {"COM7", "Standard Serial over Bluetooth link"}, // not in the map, no "(COM"
        {"COM11", ""},                                   // no friendly name
        {"COM10", "(COM10)"},
    };
    const std::vector<SerialPortInfo> expected = {
        {"COM2", "USB Serial Port"},
        {"COM3", "CP210x USB to UART Bridge"},
        {"COM4", "COM4"},
        {"COM7", "Standard Serial over Bluetooth link"},
        {"COM10", ""},
        {"COM11", "Serial10"},
    };
    const std::vector<SerialPortInfo> ports = serial::detail::merge_ports(mapped, pnp);
    ASSERT_EQ(ports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ports[i].port_name, expected[i].port_name) << "entry " << i;
        EXPECT_EQ(ports[i].description, expected[i].description) << "entry " << i;
    }
}

TEST(WinPortList, UsbIdsComeFromTheInstanceIdAndDeviceTextIsMadePrintable) {
    const std::vector<PnpPort> pnp = {
        {"COM3", "FT232R\x1b[2J\r[Port:COM9]:x (COM3)", "USB\\VID_0403&PID_6001\\A12BC\x07"},
        {"COM4", "CP2105 (COM4)", "USB\\VID_10C4&PID_EA70&MI_00\\6&1A2B3C&0&0000"},
        {"COM5", "Serial (COM5)", "ACPI\\PNP0501\\1"},
    };
    const std::vector<SerialPortInfo> ports = serial::detail::merge_ports({}, pnp);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].description, "FT232R?[2J?[Port:COM9]:x");
    EXPECT_EQ(ports[0].vid + ":" + ports[0].pid + ":" + ports[0].serial_number, "0403:6001:A12BC?");
    // A composite device's interface: ids, but the last part is Windows' own, not a serial.
    EXPECT_EQ(ports[1].vid + ":" + ports[1].pid + ":" + ports[1].serial_number, "10c4:ea70:");
    EXPECT_EQ(ports[2].vid + ports[2].pid + ports[2].serial_number, "");
}

TEST(WinPortList, DevicePathReachesPortsFromCom10On) {
    EXPECT_EQ(serial::detail::device_path("COM3"), "\\\\.\\COM3");
    EXPECT_EQ(serial::detail::device_path("COM10"), "\\\\.\\COM10");
    EXPECT_EQ(serial::detail::device_path("\\\\.\\COM12"), "\\\\.\\COM12");
}

// Only a device that went away is an unplug; another failure of an open port is named as such.
TEST(WinReadError, OnlyDeviceGoneCodesAreUnplugs) {
    for (const DWORD code : {ERROR_DEVICE_NOT_CONNECTED, ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND,
                             ERROR_ACCESS_DENIED, ERROR_BROKEN_PIPE}) {
        EXPECT_TRUE(serial::detail::device_gone(code)) << code;
    }
    for (const DWORD code : {ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY,
                             ERROR_OPERATION_ABORTED}) {
        EXPECT_FALSE(serial::detail::device_gone(code)) << code;
    }
}

TEST(WinOpenError, TextSaysWhatTheUserCanDo) {
    struct Case {
        DWORD code;
        std::string text;
        serial::ErrorKind kind;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND,
         "Serial port COM3 does not exist: check the name and that the device is plugged in.",
         serial::ErrorKind::Missing},
        {ERROR_ACCESS_DENIED,
         "Access to serial port COM3 was denied: another program is "
         "probably using it; close that program and try again.",
         serial::ErrorKind::Busy},
        {ERROR_SHARING_VIOLATION,
         "Serial port COM3 is busy: another program is using it; close that program and try "
         "again.",
         serial::ErrorKind::Busy},
        {ERROR_GEN_FAILURE, "", serial::ErrorKind::Other},
    };
    for (const Case &c : cases) {
        if (!c.text.empty()) {
            EXPECT_EQ(serial::detail::open_error_text("COM3", c.code), c.text) << c.code;
        }
        EXPECT_EQ(serial::detail::open_error_kind(c.code), c.kind) << c.code;
    }
    const std::string other = serial::detail::open_error_text("COM3", ERROR_GEN_FAILURE);
    EXPECT_EQ(other.rfind("Cannot open serial port COM3: ", 0), 0u) << other;
    EXPECT_EQ(other.back(), '.');
    EXPECT_EQ(other.find('\n'), std::string::npos) << other;
}

TEST(WinSerialPort, ReadBackNamesEverySettingTheDriverDidNotKeep) {
    DCB wanted{};
    wanted.BaudRate = 921600;
    wanted.ByteSize = 8;
    wanted.Parity = NOPARITY;
    wanted.StopBits = ONESTOPBIT;
    struct Case {
        const char *what;
        void (*change)(DCB &);
        std::string refused;
    };
    const Case cases[] = {
        {"all kept", [](DCB &) {}, ""},
        {"modem lines as driven", [](DCB &d) { d.fRtsControl = RTS_CONTROL_DISABLE; }, ""},
        {"rate rounded", [](DCB &d) { d.BaudRate = 912000; }, "baud rate"},
        {"framing", [](DCB &d) { d.ByteSize = 7, d.Parity = EVENPARITY; }, "data bits, parity"},
        {"stop bits and flow",
         [](DCB &d) {
             d.StopBits = TWOSTOPBITS;
             d.fOutxCtsFlow = TRUE;
         },
         "stop bits, flow control"},
        {"software flow", [](DCB &d) { d.fInX = TRUE; }, "flow control"},
    };
    for (const Case &c : cases) {
        DCB got = wanted;
        c.change(got);
        EXPECT_EQ(serial::detail::refused_settings(wanted, got), c.refused) << c.what;
    }
}

void configure(serial::CSerialPort &port, const PortSettings &s) {
    port.configure(s.port_name, s.baud_rate, s.parity, s.data_bits, s.stop_bits, s.flow_control,
                   s.read_buffer_size);
}

TEST(WinSerialPort, UnknownPortThrowsNotFoundAndStaysClosed) {
    serial::CSerialPort port;
    configure(port, PortSettings{k_unmapped_port});
    try {
        port.open();
        FAIL() << "open succeeded";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("COM199 does not exist"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(port.is_open());
    std::vector<uint8_t> buffer{1, 2, 3};
    EXPECT_EQ(port.read_all(buffer), -1);
    EXPECT_TRUE(buffer.empty());
    const uint8_t byte = 0;
    EXPECT_EQ(port.write(&byte, 1), -1);
    port.close();
    EXPECT_FALSE(port.is_open());
}

// Settings are checked before the device is opened: on the unmapped port a check made after
// CreateFile would show as "does not exist" instead.
TEST(WinSerialPort, BadSettingsAreRefusedBeforeTheDeviceIsTouched) {
    struct Case {
        const char *what;
        PortSettings settings;
    };
    auto with = [](auto change) {
        PortSettings s{k_unmapped_port};
        change(s);
        return s;
    };
    const Case cases[] = {
        {"no name", with([](PortSettings &s) { s.port_name.clear(); })},
        {"baud 0", with([](PortSettings &s) { s.baud_rate = 0; })},
        {"4 data bits", with([](PortSettings &s) { s.data_bits = 4; })},
        {"9 data bits", with([](PortSettings &s) { s.data_bits = 9; })},
        {"parity 3", with([](PortSettings &s) { s.parity = 3; })},
        {"stop code 3", with([](PortSettings &s) { s.stop_bits = 3; })},
        {"1.5 stop, 8 bits", with([](PortSettings &s) { s.stop_bits = serial::StopOneAndHalf; })},
        {"flow code 3", with([](PortSettings &s) { s.flow_control = 3; })},
    };
    for (const Case &c : cases) {
        serial::CSerialPort port;
        configure(port, c.settings);
        EXPECT_THROW(port.open(), std::invalid_argument) << c.what;
        EXPECT_FALSE(port.is_open()) << c.what;
    }
}

TEST(WinSerialPort, ListsTheMappedPortsInUpperCase) {
    NEED_PORT(split_port, "KVAT_WINE_SPLIT_PORT");
    NEED_PORT(noise_port, "KVAT_WINE_NOISE_PORT");
    // Unset the lister so that the registry is read, not a test's list.
    serial::set_port_lister({});
    int found = 0;
    for (const SerialPortInfo &info : serial::available_ports()) {
        EXPECT_EQ(info.port_name.rfind("COM", 0), 0u) << info.port_name;
        EXPECT_FALSE(info.description.empty()) << info.port_name;
        found += info.port_name == split_port || info.port_name == noise_port;
    }
    EXPECT_EQ(found, 2);
}

// The host's side of a link: hands received bytes to an engine context on the monitor thread,
// and records how the notifications came.
class Link : public sigslot::has_slots<> {
public:
    Link() {
        port.read_ready.connect(this, &Link::on_read_ready);
        port.error.connect(this, &Link::on_error);
        current_ = this;
    }
    ~Link() override {
        port.close();
        current_ = nullptr;
    }

    void open(const std::string &name) {
        configure(port, PortSettings{name});
        ASSERT_TRUE(port.open());
        ASSERT_TRUE(at_init(&context, 0, &Link::write_frame, nullptr));
    }

    bool wait_for_error(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return errors.load() > 0; });
    }

    static bool write_frame(const at_frame *frame, uint32_t) {
        const auto length = static_cast<int32_t>(frame->length);
        return current_->port.write(frame, length) == length;
    }

    serial::CSerialPort port;
    at_context context{};
    bool close_on_error = false;
    std::chrono::milliseconds handler_pause{0}; // keeps each read-ready handler busy this long
    std::atomic<int> notifications{0};
    std::atomic<int> errors{0};
    std::atomic<bool> on_main_thread{false};
    std::atomic<bool> overlapped{false};

private:
    void on_read_ready() {
        if (inside_.fetch_add(1) != 0) {
            overlapped = true;
        }
        if (std::this_thread::get_id() == main_) {
            on_main_thread = true;
        }
        std::this_thread::sleep_for(handler_pause);
        std::vector<uint8_t> bytes;
        const int32_t n = port.read_all(bytes);
        if (n > 0) {
            at_input(&context, bytes.data(), static_cast<uint32_t>(n));
        }
        ++notifications;
        inside_.fetch_sub(1);
    }

    void on_error() {
        if (std::this_thread::get_id() == main_) {
            on_main_thread = true;
        }
        if (close_on_error) {
            port.close();
        }
        std::lock_guard lock(mutex_);
        ++errors;
        cv_.notify_all();
    }

    static inline Link *current_ = nullptr;
    const std::thread::id main_ = std::this_thread::get_id();
    std::atomic<int> inside_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
};

TEST(WinSerialPort, RepliesInPiecesReachTheEngineWholeAndInOrder) {
    NEED_PORT(name, "KVAT_WINE_SPLIT_PORT");
    Link link;
    link.open(name);

    at_writer_info info{};
    ASSERT_TRUE(at_get_writer_info(&link.context, &info)) << at_last_error(&link.context);
    EXPECT_STREQ(std::string(info.type, sizeof info.type).c_str(), "KVW-200");
    // A change of rate in place keeps the open going.
    link.port.set_baud_rate(115200);
    // Full-size replies while the monitor's read is pending and the main thread writes: a lost,
    // doubled or reordered byte fails the frame's CRC, and the read times out.
    for (uint32_t address = 0x08000000; address < 0x08000000 + 6 * 256; address += 256) {
        const at_memory_block *block = nullptr;
        ASSERT_TRUE(at_read_target_memory(&link.context, address, 256, &block))
            << std::hex << address << ": " << at_last_error(&link.context);
        EXPECT_EQ(block->address, address);
    }
    EXPECT_GT(link.notifications.load(), 7);
    EXPECT_FALSE(link.on_main_thread);
    EXPECT_FALSE(link.overlapped);
    EXPECT_EQ(link.errors.load(), 0);

    link.port.close();
    EXPECT_FALSE(link.port.is_open());
    std::vector<uint8_t> buffer;
    EXPECT_EQ(link.port.read_all(buffer), -1);
    EXPECT_FALSE(Link::write_frame(&link.context.tx_frame, 0));
    EXPECT_THROW(link.port.set_baud_rate(9600), serial::PortError);
}

TEST(WinSerialPort, NoNotificationOfAnEarlierOpenAfterCloseOrReopen) {
    NEED_PORT(name, "KVAT_WINE_NOISE_PORT");
    Link link;
    configure(link.port, PortSettings{name});
    // Each open's noise keeps a handler busy for a while; close lands before, during or after
    // it, at a different point each round, and must not return while a handler runs.
    link.handler_pause = std::chrono::milliseconds(15);
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(link.port.open());
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
        link.port.close();
        const int after_close = link.notifications.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(link.notifications.load(), after_close) << "round " << round;
    }
    link.handler_pause = std::chrono::milliseconds(0);
    // Reopening straight away (open closes the earlier open itself) still works end to end.
    const int before = link.notifications.load();
    ASSERT_TRUE(link.port.open());
    ASSERT_TRUE(link.port.open());
    // The context is reset only once the noise is in, as the host does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_GT(link.notifications.load(), before);
    ASSERT_TRUE(at_init(&link.context, 0, &Link::write_frame, nullptr));
    at_writer_info info{};
    EXPECT_TRUE(at_get_writer_info(&link.context, &info)) << at_last_error(&link.context);
    EXPECT_EQ(link.errors.load(), 0);
    EXPECT_FALSE(link.on_main_thread);
}

// Sends get-writer-info to a writer that hangs up at it, and waits for the error notification.
void hang_up(Link &link, const std::string &name) {
    link.open(name);
    ASSERT_TRUE(at_build_request(&link.context, AT_CMD_GET_WRITER_INFO));
    ASSERT_TRUE(Link::write_frame(&link.context.tx_frame, 0));
    ASSERT_TRUE(link.wait_for_error(std::chrono::seconds(10)));
    EXPECT_FALSE(link.on_main_thread);
}

TEST(WinSerialPort, HangUpRaisesOneErrorAndTheMonitorEnds) {
    NEED_PORT(name, "KVAT_WINE_HANGUP2_PORT");
    Link link;
    ASSERT_NO_FATAL_FAILURE(hang_up(link, name));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(link.errors.load(), 1);
    EXPECT_EQ(link.port.failure(), serial::ErrorKind::Unplugged);
    // Open until closed, even with the device gone; only writing to it fails.
    EXPECT_TRUE(link.port.is_open());
    EXPECT_FALSE(Link::write_frame(&link.context.tx_frame, 0));
    link.port.close();
    EXPECT_FALSE(link.port.is_open());
}

TEST(WinSerialPort, HangUpErrorHandlerMayCloseThePort) {
    NEED_PORT(name, "KVAT_WINE_HANGUP_PORT");
    NEED_PORT(other, "KVAT_WINE_SPLIT_PORT");
    Link link;
    link.close_on_error = true;
    ASSERT_NO_FATAL_FAILURE(hang_up(link, name));
    EXPECT_FALSE(link.port.is_open());
    EXPECT_FALSE(Link::write_frame(&link.context.tx_frame, 0));

    // The next open ends the monitor that closed itself, and the port works as before.
    link.open(other);
    at_writer_info info{};
    EXPECT_TRUE(at_get_writer_info(&link.context, &info)) << at_last_error(&link.context);
    EXPECT_EQ(link.errors.load(), 1);
}

} // namespace
