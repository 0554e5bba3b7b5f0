// The port object over pseudo-terminals: data both ways, notifications, hang-ups, open and
// close in every order the host uses them, and the open errors a user sees.

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "pty_fixture.hpp"
#include "serial_port.hpp"

namespace {

using namespace serial_test;

// Returns the what() text of the PortError that open() throws and, if asked, stores its kind. The
// fallback text equals no message the tests expect, so an open that succeeds by mistake fails the
// caller's comparison. Exceptions of other types, such as std::invalid_argument, are not caught
// here and reach the caller.
std::string open_error(serial::CSerialPort &port, serial::ErrorKind *kind = nullptr) {
    try {
        port.open();
    } catch (const serial::PortError &e) {
        if (kind != nullptr) {
            *kind = e.kind();
        }
        return e.what();
    }
    return "(no exception)";
}

// A Unix socket bound at path while the object lives.
class Socket {
public:
    explicit Socket(const std::string &path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // std::string::copy writes no terminator; the zeroed address and the one byte held back
        // supply it. A path longer than sun_path is cut short without notice, and the socket would
        // then sit under a different name from the one the test opens.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    // Closing the descriptor leaves the socket's file in place; the test that made it removes the
    // whole folder.
    ~Socket() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

private:
    int fd_;
};

TEST(SerialPort, ClosedPortRefusesIoAndCloseDoesNothing) {
    serial::CSerialPort port;
    EXPECT_FALSE(port.is_open());
    port.close();
    port.close();
    // The buffer starts out filled, so the check below shows that read_all empties it even when it
    // returns -1.
    Bytes buffer{1, 2, 3};
    EXPECT_EQ(port.read_all(buffer), -1);
    EXPECT_TRUE(buffer.empty());
    const uint8_t byte = 0x55;
    EXPECT_EQ(port.write(&byte, 1), -1);

    // The same refusals once more on a port that has really been open, where close() had something
    // to undo.
    Pty pty;
    open_at_9600(port, pty.path());
    port.close();
    EXPECT_FALSE(port.is_open());
    port.close();
    EXPECT_EQ(port.write(&byte, 1), -1);
}

TEST(SerialPort, WritesReachTheFarEndUnchanged) {
    Pty pty;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
    // Raw mode: no newline translation, no software flow control eating 0x11/0x13.
    Bytes sent = pattern(1000);
    // These bytes have a meaning to a terminal that is not raw: 0x03 is the usual interrupt
    // character, and 0x00 would also end the data early if it were handled as a C string.
    sent.insert(sent.end(), {'\n', '\r', 0x11, 0x13, 0x03, 0x00, 0xFF});
    EXPECT_EQ(port.write(sent.data(), static_cast<int32_t>(sent.size())),
              static_cast<int32_t>(sent.size()));
    EXPECT_EQ(pty.receive(sent.size()), sent);
    // Zero bytes is a success with the result 0, distinct from the -1 of a failed write.
    EXPECT_EQ(port.write(sent.data(), 0), 0);
}

TEST(SerialPort, ReadReadyDeliversEveryByteOnTheMonitorThread) {
    Pty pty;
    serial::CSerialPort port;
    // Created before the open, so no notification can come before there is a listener, and
    // destroyed before the port because it is declared after it.
    Listener listener(port);
    open_at_9600(port, pty.path());

    // Threshold one: a single byte is enough for a notification.
    pty.send({0x5A});
    ASSERT_TRUE(listener.wait_for_bytes(1));
    EXPECT_EQ(listener.data(), Bytes{0x5A});

    const Bytes more = pattern(3000, 9);
    // 3000 bytes go out as four pieces of 700 and one of 200; std::min keeps the last piece from
    // running past the end.
    for (size_t at = 0; at < more.size(); at += 700) {
        pty.send(Bytes(more.begin() + at, more.begin() + std::min(at + 700, more.size())));
    }
    // The listener keeps adding to the same data, so the total to wait for includes the first
    // byte: 3001.
    ASSERT_TRUE(listener.wait_for_bytes(1 + more.size()));
    Bytes expected{0x5A};
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(listener.data(), expected);
    EXPECT_TRUE(listener.buffers_sized_to_result());
    EXPECT_EQ(listener.errors(), 0);
    const auto threads = listener.threads();
    // One thread identity for all notifications, and not the test's own: a single monitor thread
    // raised them.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Counts notifications without taking the bytes, as a handler busy elsewhere would.
class SlowReader : public sigslot::has_slots<> {
public:
    explicit SlowReader(serial::CSerialPort &port) {
        port.read_ready.connect(this, &SlowReader::on_read_ready);
    }
    // Disconnects while mutex_ and changed_ still exist. The base class destructor runs only after
    // the members are destroyed, too late to keep a notification from touching them.
    ~SlowReader() override { disconnect_all(); }
    bool wait_for_notifications(int count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so a notification that came earlier is
        // not missed. After k_wait without enough of them the result is false, and the test fails
        // instead of hanging.
        return changed_.wait_for(lock, k_wait, [&] { return notified_ >= count; });
    }

private:
    void on_read_ready() {
        {
            const std::lock_guard guard(mutex_);
            ++notified_;
        }
        // Notifying after the guard has gone lets the woken thread take the mutex at once.
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int notified_ = 0;
};

// Bytes not taken yet stay: a later batch joins them instead of replacing them.
TEST(SerialPort, BatchesWaitingForTheReaderAddUp) {
    Pty pty;
    serial::CSerialPort port;
    SlowReader reader(port);
    open_at_9600(port, pty.path());
    pty.send({1, 2, 3});
    // Waiting here keeps the two sends apart. Sent back to back, they could arrive as one batch
    // with one notification, and the wait for the second would run out.
    ASSERT_TRUE(reader.wait_for_notifications(1));
    pty.send({4, 5});
    ASSERT_TRUE(reader.wait_for_notifications(2));
    Bytes buffer;
    EXPECT_EQ(port.read_all(buffer), 5);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5}));
}

// Main thread writes while the monitor reads; more than the pty buffers hold, so writes also
// have to wait for room.
TEST(SerialPort, WriteAndReadOverlap) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    open_at_9600(port, pty.path());

    const Bytes to_device = pattern(64 * 1024, 1);
    const Bytes from_device = pattern(64 * 1024, 2);
    Bytes received;
    // The far end has to be drained while the write runs; otherwise the write would wait for room
    // that never comes.
    std::thread reader([&] { received = pty.receive(to_device.size()); });
    std::thread sender([&] { pty.send(from_device); });
    const int32_t written = port.write(to_device.data(), static_cast<int32_t>(to_device.size()));
    // Both threads are joined before the first check. The join makes the reader's plain write to
    // received visible here, and an ASSERT that left the test with a thread still joinable would
    // end the whole program.
    sender.join();
    reader.join();
    EXPECT_EQ(written, static_cast<int32_t>(to_device.size()));
    EXPECT_EQ(received, to_device);
    ASSERT_TRUE(listener.wait_for_bytes(from_device.size()));
    EXPECT_EQ(listener.data(), from_device);
}

TEST(SerialPort, HangUpRaisesErrorOnceOnTheMonitorThread) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    open_at_9600(port, pty.path());

    pty.hang_up();
    ASSERT_TRUE(listener.wait_for_errors(1));
    // The port stays open until someone closes it; writes now fail.
    EXPECT_TRUE(port.is_open());
    const uint8_t byte = 1;
    EXPECT_EQ(port.write(&byte, 1), -1);
    port.close();
    EXPECT_FALSE(port.is_open());
    // Counted after close(), so a second error raised between the first one and the close would
    // show up too.
    EXPECT_EQ(listener.errors(), 1);
    EXPECT_EQ(listener.threads().count(std::this_thread::get_id()), 0u);
}

// What the host does: its error handler closes the port on the monitor thread.
TEST(SerialPort, CloseFromTheErrorHandlerThenReopen) {
    serial::CSerialPort port;
    Listener listener(port);
    // Set before the open, so the handler on the monitor thread finds it in place however early
    // the hang-up is noticed.
    listener.close_on_error = true;
    {
        Pty gone;
        open_at_9600(port, gone.path());
        gone.hang_up();
        ASSERT_TRUE(listener.wait_for_errors(1));
        EXPECT_FALSE(port.is_open());
        port.close(); // closed already: nothing happens
    }
    // The same port object and listener go on with another device: the connections outlast the
    // close, and the error count stays at one.
    Pty next;
    open_at_9600(port, next.path());
    next.send({1, 2, 3});
    ASSERT_TRUE(listener.wait_for_bytes(3));
    const Bytes reply{4, 5};
    EXPECT_EQ(port.write(reply.data(), 2), 2);
    EXPECT_EQ(next.receive(2), reply);
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(listener.errors(), 1);
}

TEST(SerialPort, DestructionClosesAndReleasesThePort) {
    Pty pty;
    {
        auto port = std::make_unique<serial::CSerialPort>();
        Listener listener(*port);
        open_at_9600(*port, pty.path());
        pty.send(pattern(100));
        ASSERT_TRUE(listener.wait_for_bytes(100));
        // The port goes first here, while its listener is still alive, so the listener's own
        // destruction has to cope with a sender that no longer exists.
        port.reset();
    }
    serial::CSerialPort again;
    // A device still held by the destroyed port would be refused as busy, as
    // SecondOpenOfTheSameDeviceIsBusy shows.
    open_at_9600(again, pty.path());
}

TEST(SerialPort, OpenErrorsSayWhatToDo) {
    // The process number in the name keeps test programs that run at the same time out of each
    // other's folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kvat-serial-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string plain_file = (dir / "not-a-tty").string();
    std::ofstream(plain_file) << "x";

    const std::string socket_path = (dir / "sock").string();
    const Socket socket(socket_path);

    struct Case {
        std::string path;
        std::string text;
        serial::ErrorKind kind;
    };
    const Case cases[] = {
        {(dir / "ttyUSB9").string(),
         "Serial port " + (dir / "ttyUSB9").string() +
             " does not exist: check the name and that the device is plugged in.",
         serial::ErrorKind::Missing},
        {plain_file, plain_file + " is not a serial port.", serial::ErrorKind::NotSerial},
        {socket_path, socket_path + " is a socket, not a serial port.",
         serial::ErrorKind::NotSerial},
    };
    for (const Case &c : cases) {
        serial::CSerialPort port;
        port.configure(c.path, 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone, 512);
        // Starts as a kind that no case expects, so a kind that open_error left unset fails the
        // comparison.
        serial::ErrorKind kind = serial::ErrorKind::Unplugged;
        EXPECT_EQ(open_error(port, &kind), c.text);
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_FALSE(port.is_open());
    }
    serial::CSerialPort unnamed;
    // Opening without any configure() is a caller's mistake, reported as std::invalid_argument and
    // not as a PortError, so open_error cannot be used for it.
    EXPECT_THROW(unnamed.open(), std::invalid_argument);
    std::filesystem::remove_all(dir);
}

TEST(SerialPort, SecondOpenOfTheSameDeviceIsBusy) {
    Pty pty;
    serial::CSerialPort first;
    open_at_9600(first, pty.path());

    serial::CSerialPort second;
    second.configure(pty.path(), 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone,
                     512);
    serial::ErrorKind kind = serial::ErrorKind::Other;
    EXPECT_EQ(open_error(second, &kind), "Serial port " + pty.path() +
                                             " is busy: another program is using it; close that "
                                             "program and try again.");
    EXPECT_EQ(kind, serial::ErrorKind::Busy);
    EXPECT_FALSE(second.is_open());

    // The holder is untouched, and the device is free again once it lets go.
    const Bytes bytes{7, 8, 9};
    EXPECT_EQ(first.write(bytes.data(), 3), 3);
    EXPECT_EQ(pty.receive(3), bytes);
    first.close();
    // No second configure(): the settings outlast the refused open.
    ASSERT_TRUE(second.open());
}

// A far end that reads nothing, as a wedged adapter: the write gives up at its bound.
TEST(SerialPort, WriteToAWedgedDeviceFailsAtItsTimeOut) {
    Pty pty;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
    const Bytes lots = pattern(1 << 20);
    // 1 MiB is far more than the pty takes without a reader, so the write runs into its bound of
    // 20 ms. The result is -1 although part of the data has gone out.
    EXPECT_EQ(port.write(lots.data(), static_cast<int32_t>(lots.size()), 20), -1);
    // A write that fits is not held up by the earlier one.
    (void)pty.received_until_quiet(std::chrono::milliseconds(20));
    const Bytes small{1, 2, 3};
    EXPECT_EQ(port.write(small.data(), 3, 1000), 3);
}

TEST(SerialPort, WriteTimeBoundIsTheWireTimePlusAMargin) {
    struct Case {
        int32_t baud, parity, data_bits, stop_bits, count;
        uint32_t bound_ms;
    };
    // Time on the wire plus 1000 ms. 960 bytes of 10 bits are 9600 bits, 1000 ms at 9600 baud, so
    // the bound is 2000. Even parity and two stop bits make 12 bits a byte, so 800 bytes take as
    // long. One byte at 115200 takes about 0.09 ms, which counts as 1. No bytes leave the margin
    // alone.
    const Case cases[] = {
        {9600, serial::ParityNone, 8, serial::StopOne, 960, 2000}, // 10 bits a byte
        {9600, serial::ParityEven, 8, serial::StopTwo, 800, 2000}, // 12 bits a byte
        {115200, serial::ParityNone, 8, serial::StopOne, 1, 1001}, // rounded up
        {921600, serial::ParityNone, 8, serial::StopOne, 0, 1000},
    };
    for (const Case &c : cases) {
        serial::PortSettings s;
        s.baud_rate = c.baud;
        s.parity = c.parity;
        s.data_bits = c.data_bits;
        s.stop_bits = c.stop_bits;
        EXPECT_EQ(serial::write_time_bound(s, c.count), c.bound_ms) << c.baud << " " << c.count;
    }
}

TEST(SerialPort, BaudRateChangesInPlace) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    // The two refusals differ in type: a closed port is a PortError, an unsupported rate
    // std::invalid_argument. The second leaves the port open and usable.
    EXPECT_THROW(port.set_baud_rate(115200), serial::PortError);
    open_at_9600(port, pty.path());
    port.set_baud_rate(115200);
    EXPECT_THROW(port.set_baud_rate(12345), std::invalid_argument);
    EXPECT_TRUE(port.is_open());
    // The same open goes on both ways.
    pty.send({9});
    ASSERT_TRUE(listener.wait_for_bytes(1));
    const uint8_t byte = 7;
    EXPECT_EQ(port.write(&byte, 1), 1);
    EXPECT_EQ(pty.receive(1), Bytes{7});
}

TEST(SerialPort, AvailablePortsUsesTheListerUntilReset) {
    serial::set_port_lister([] {
        return std::vector<serial::SerialPortInfo>{{"/dev/ttyFAKE0", "Fake writer"}};
    });
    const auto listed = serial::available_ports();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].port_name, "/dev/ttyFAKE0");
    EXPECT_EQ(listed[0].description, "Fake writer");

    // An empty function brings back the default listing. Without this, later tests in the same
    // process would still see the fake port.
    serial::set_port_lister({});
    const auto machine = serial::available_ports();
    // The ports of the machine running the test are unknown, so only their number is compared with
    // a direct enumeration.
    EXPECT_EQ(machine.size(), serial::enumerate_ports("/sys", "/dev").size());
}

} // namespace
