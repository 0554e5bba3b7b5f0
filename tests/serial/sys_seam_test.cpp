// System calls that fail, come back short or are interrupted, through the backend's seam, and
// what the backend asks of the device (settings, exclusive hold, low latency).

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pty_fixture.hpp"
#include "serial_port.hpp"
#include "serial_sys.hpp"

namespace {

using namespace serial_test;

// State of the fakes below; atomics because the monitor thread calls poll, ioctl and read.
struct Faults {
    std::atomic<int> write_mode{0}; // one of WriteMode
    std::atomic<int> write_calls{0};
    // The three eintr counters hold how many calls are still to fail with EINTR; take() counts
    // them down.
    std::atomic<int> read_eintr{0};
    std::atomic<int> poll_eintr{0};
    std::atomic<int> fionread_eintr{0};
    std::atomic<int> monitor_fault{0}; // one of GoneMode
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    // Zero lets the call through. Any other value is the errno for every call until the test
    // resets it.
    std::atomic<int> open_errno{0};
    std::atomic<int> tcsetattr_errno{0};
    // The flags word of the pretended serial driver: TIOCGSERIAL reads it and TIOCSSERIAL replaces
    // it.
    std::atomic<unsigned> serial_flags{0};
    std::atomic<bool> serial_supported{false};
    std::atomic<bool> counts_supported{false};
    std::atomic<int> framing{0};
    std::atomic<int> overruns{0};
    bool keeps_settings = true; // under mutex
    std::mutex mutex;
    // These logs keep the calls in order, under the mutex, because the tests check which call came
    // first or last.
    std::vector<unsigned long> ioctls;
    std::vector<int> flocks;
    std::vector<unsigned> serial_flags_set;
    std::vector<termios> settings;
};
// The seam takes plain function pointers, which carry no state, so the fakes find their test's
// state here. It is set from SetUp to TearDown and null otherwise.
Faults *faults = nullptr;

enum WriteMode { WriteReal, WriteFails, WriteShort, WriteInterrupted, WriteWouldBlock };
// GoneNothingCounted and GoneCountFails act on FIONREAD in fake_ioctl, GoneReadFails and
// GoneEndOfFile in fake_read.
enum GoneMode { GoneNone, GoneNothingCounted, GoneCountFails, GoneReadFails, GoneEndOfFile };

int fake_open(const char *path, int flags) {
    if (const int error = faults->open_errno.load()) {
        errno = error;
        return -1;
    }
    const int fd = serial::real_sys_calls().open(path, flags);
    // Only opens that succeeded are counted, so the number can be compared with closes.
    if (fd >= 0) {
        ++faults->opens;
    }
    return fd;
}

int fake_close(int fd) {
    ++faults->closes;
    return serial::real_sys_calls().close(fd);
}

ssize_t fake_write(int fd, const void *data, size_t count) {
    // Counted before the mode is looked at, so the first call is number 1. In the two modes that
    // use the remainder by 3, calls 1 and 2 fail, call 3 goes through, calls 4 and 5 fail, and so
    // on.
    ++faults->write_calls;
    switch (faults->write_mode.load()) {
    case WriteFails:
        errno = EIO;
        return -1;
    case WriteShort:
        // At most 7 bytes a call: a frame of 100 takes at least 15 calls, 14 of 7 bytes and one of
        // 2, so the writer has to carry on from where each call stopped.
        return serial::real_sys_calls().write(fd, data, std::min<size_t>(count, 7));
    case WriteInterrupted:
    case WriteWouldBlock:
        if (faults->write_calls.load() % 3 != 0) {
            errno = faults->write_mode.load() == WriteInterrupted ? EINTR : EAGAIN;
            return -1;
        }
        break;
    default:
        break;
    }
    return serial::real_sys_calls().write(fd, data, count);
}

// Uses up one planned fault and tells whether there was one. A failed exchange reloads n, so the
// loop goes on with the current value; threads calling at once never take the same fault twice or
// push the counter below zero.
bool take(std::atomic<int> &left) {
    int n = left.load();
    while (n > 0) {
        if (left.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

ssize_t fake_read(int fd, void *buffer, size_t count) {
    if (take(faults->read_eintr)) {
        errno = EINTR;
        return -1;
    }
    if (faults->monitor_fault.load() == GoneReadFails) {
        errno = EIO;
        return -1;
    }
    if (faults->monitor_fault.load() == GoneEndOfFile) {
        return 0;
    }
    return serial::real_sys_calls().read(fd, buffer, count);
}

int fake_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    if (take(faults->poll_eintr)) {
        errno = EINTR;
        return -1;
    }
    return serial::real_sys_calls().poll(fds, count, timeout_ms);
}

int fake_ioctl(int fd, unsigned long request, void *argument) {
    // FIONREAD is answered before the log below, so the ioctls list holds just the other requests
    // and its first and last entries stay meaningful while the monitor counts bytes.
    if (request == FIONREAD) {
        if (take(faults->fionread_eintr)) {
            errno = EINTR;
            return -1;
        }
        const int gone = faults->monitor_fault.load();
        if (gone == GoneCountFails) {
            errno = EIO;
            return -1;
        }
        if (gone == GoneNothingCounted) {
            *static_cast<int *>(argument) = 0;
            return 0;
        }
        return serial::real_sys_calls().ioctl(fd, request, argument);
    }
    {
        // The guard ends with this block because the TIOCSSERIAL branch locks the same mutex
        // again, and a std::mutex locked twice by one thread deadlocks.
        std::lock_guard guard(faults->mutex);
        faults->ioctls.push_back(request);
    }
    // A UART driver that counts line errors, which pseudo-terminals do not.
    if (request == TIOCGICOUNT && faults->counts_supported.load()) {
        auto *counts = static_cast<serial_icounter_struct *>(argument);
        *counts = serial_icounter_struct{};
        counts->frame = faults->framing.load();
        counts->buf_overrun = faults->overruns.load();
        // The same number at every call, so the parity errors since the open come out as 0
        // although the driver's total is 4.
        counts->parity = 4;
        return 0;
    }
    // A serial driver that knows the low-latency flag, which pseudo-terminals do not.
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && faults->serial_supported.load()) {
        auto *info = static_cast<serial_struct *>(argument);
        if (request == TIOCGSERIAL) {
            *info = serial_struct{};
            info->flags = static_cast<int>(faults->serial_flags.load());
        } else {
            // Stored as well as logged, so a later TIOCGSERIAL sees what was set, as with a real
            // driver.
            faults->serial_flags.store(static_cast<unsigned>(info->flags));
            std::lock_guard guard(faults->mutex);
            faults->serial_flags_set.push_back(static_cast<unsigned>(info->flags));
        }
        return 0;
    }
    return serial::real_sys_calls().ioctl(fd, request, argument);
}

int fake_tcsetattr(int fd, int when, const struct termios *settings) {
    if (const int error = faults->tcsetattr_errno.load()) {
        errno = error;
        return -1;
    }
    {
        std::lock_guard guard(faults->mutex);
        // Logs what the backend asked for, before the pseudo-terminal changes any of it. Calls
        // refused through tcsetattr_errno are not logged.
        faults->settings.push_back(*settings);
    }
    return serial::real_sys_calls().tcsetattr(fd, when, settings);
}

// A UART keeps every setting it was given; pseudo-terminals force 8 data bits and no parity.
int fake_tcgetattr(int fd, struct termios *settings) {
    if (serial::real_sys_calls().tcgetattr(fd, settings) != 0) {
        return -1;
    }
    std::lock_guard guard(faults->mutex);
    // Until something has been set, the terminal's real settings come through. The log belongs to
    // the test and not to one descriptor, so a second port opened in the same test first reads
    // back the last settings of the port before it.
    if (faults->keeps_settings && !faults->settings.empty()) {
        *settings = faults->settings.back();
    }
    return 0;
}

int fake_flock(int fd, int operation) {
    {
        std::lock_guard guard(faults->mutex);
        // Logged whether or not the lock is then granted.
        faults->flocks.push_back(operation);
    }
    return serial::real_sys_calls().flock(fd, operation);
}

// Installs the fakes for one test; ports are locals of the test body, so their monitors have
// ended before TearDown puts the real calls back.
class SysSeam : public ::testing::Test {
protected:
    void SetUp() override {
        // The pointer is set before any fake is installed and cleared after the real calls are
        // back, so no fake runs with a null pointer.
        faults = &state;
        serial::sys.open = fake_open;
        serial::sys.close = fake_close;
        serial::sys.write = fake_write;
        serial::sys.read = fake_read;
        serial::sys.poll = fake_poll;
        serial::sys.ioctl = fake_ioctl;
        serial::sys.tcsetattr = fake_tcsetattr;
        serial::sys.tcgetattr = fake_tcgetattr;
        serial::sys.flock = fake_flock;
    }
    void TearDown() override {
        serial::sys = serial::real_sys_calls();
        faults = nullptr;
    }
    std::vector<unsigned long> ioctls() {
        // Returns a copy taken under the lock. The caller must not hold the mutex already.
        std::lock_guard guard(state.mutex);
        return state.ioctls;
    }
    // The framework builds a new fixture for each test, so faults, counters and logs start fresh
    // every time.
    Faults state;
};

TEST_F(SysSeam, WriteFailuresShortWritesAndInterruptions) {
    struct Case {
        WriteMode mode;
        bool delivered;
    };
    const Case cases[] = {
        {WriteFails, false},
        {WriteShort, true},
        {WriteInterrupted, true},
        {WriteWouldBlock, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Pty pty;
        serial::CSerialPort port;
        open_at_9600(port, pty.path());
        const Bytes frame = pattern(100, static_cast<uint8_t>(c.mode));
        // Reset after the open, so the count covers this frame alone and the pattern of failing
        // calls starts at its beginning.
        state.write_calls = 0;
        state.write_mode = c.mode;
        const int32_t result = port.write(frame.data(), static_cast<int32_t>(frame.size()));
        // Real writes are back before anything else uses the port.
        state.write_mode = WriteReal;
        if (c.delivered) {
            EXPECT_EQ(result, 100);
            EXPECT_EQ(pty.receive(frame.size()), frame);
        } else {
            EXPECT_EQ(result, -1);
            // A real error ends the write at once; EIO is not retried as EINTR and EAGAIN are.
            EXPECT_EQ(state.write_calls.load(), 1);
        }
    }
}

TEST_F(SysSeam, InterruptedReceiveCallsAreRetried) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    // Planned before the open, so the monitor meets them from its first calls on.
    state.poll_eintr = 3;
    state.fionread_eintr = 3;
    state.read_eintr = 3;
    open_at_9600(port, pty.path());
    const Bytes bytes = pattern(50);
    pty.send(bytes);
    ASSERT_TRUE(listener.wait_for_bytes(bytes.size()));
    EXPECT_EQ(listener.data(), bytes);
    EXPECT_EQ(listener.errors(), 0);
    // Nothing left over means the interruptions really happened and the bytes arrived by way of
    // the retries.
    EXPECT_EQ(state.read_eintr.load(), 0);
    EXPECT_EQ(state.fionread_eintr.load(), 0);
}

// Reading shows that the device went away: error once, with Unplugged as the reason, and the
// monitor ends.
TEST_F(SysSeam, DeviceGoneWhileReading) {
    // GoneNothingCounted is not in this list: it does not mean that the device is gone, as
    // ReadableWithNothingCountedIsNoHangUp checks.
    for (GoneMode mode : {GoneCountFails, GoneReadFails, GoneEndOfFile}) {
        SCOPED_TRACE(mode);
        Pty pty;
        serial::CSerialPort port;
        Listener listener(port);
        open_at_9600(port, pty.path());
        // Other is also what failure() gives while nothing has failed.
        EXPECT_EQ(port.failure(), serial::ErrorKind::Other);
        state.monitor_fault = mode;
        // The byte makes the terminal readable, which brings the monitor to the count and the read
        // that now fail. It is never delivered, as the last check of the round shows.
        pty.send({0x42});
        ASSERT_TRUE(listener.wait_for_errors(1));
        EXPECT_EQ(port.failure(), serial::ErrorKind::Unplugged);
        // Closed before the fault is lifted, so the monitor cannot go back to reading a device
        // that seems well again.
        port.close();
        state.monitor_fault = GoneNone;
        EXPECT_EQ(listener.errors(), 1);
        EXPECT_TRUE(listener.data().empty());
    }
}

// A driver that reports readable but counts nothing waiting still has the bytes: they arrive.
TEST_F(SysSeam, ReadableWithNothingCountedIsNoHangUp) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    open_at_9600(port, pty.path());
    // FIONREAD now says 0 while the read itself works, so the monitor has to try reading instead
    // of trusting the count.
    state.monitor_fault = GoneNothingCounted;
    const Bytes bytes = pattern(600);
    pty.send(bytes);
    ASSERT_TRUE(listener.wait_for_bytes(bytes.size()));
    port.close();
    EXPECT_EQ(listener.data(), bytes);
    EXPECT_EQ(listener.errors(), 0);
}

TEST_F(SysSeam, MonitorPollsNoMoreAfterRaisingError) {
    std::atomic<int> polls{0};
    // A lambda converts to the seam's function pointer only without captures, so it reaches the
    // local counter through this static pointer, which is set anew on each run.
    static std::atomic<int> *counter = nullptr;
    counter = &polls;
    serial::sys.poll = [](struct pollfd *fds, nfds_t count, int timeout_ms) {
        ++*counter;
        return serial::real_sys_calls().poll(fds, count, timeout_ms);
    };
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    int polls_at_error = -1;
    // Notes the number of polls at the moment the error is handled; the test reads it only after
    // waiting for the error and closing the port.
    listener.on_error_hook = [&] { polls_at_error = polls.load(); };
    open_at_9600(port, pty.path());
    pty.hang_up();
    ASSERT_TRUE(listener.wait_for_errors(1));
    port.close();
    EXPECT_EQ(listener.errors(), 1);
    // Any poll after the error, up to the end of close(), would make the two numbers differ.
    EXPECT_EQ(polls.load(), polls_at_error);
}

// The old port's monitor has seen the hang-up but is slow to report it, and the port is reopened
// on another device meanwhile: if that error notification came through after open() returned,
// the handler (which closes the port, as the host's does) would close the new port.
TEST_F(SysSeam, ReopenDeliversNoNotificationOfTheEarlierOpen) {
    static std::atomic<bool> slow_hang_up{false};
    static std::atomic<bool> hang_up_seen{false};
    serial::sys.poll = [](struct pollfd *fds, nfds_t count, int timeout_ms) {
        const int ready = serial::real_sys_calls().poll(fds, count, timeout_ms);
        // The order of the tests matters: exchange() runs only for a poll that reports the
        // hang-up, so an ordinary poll cannot use up the delay. It also clears the flag, so one
        // poll a round is held back.
        if (ready > 0 && (fds[0].revents & POLLHUP) != 0 && slow_hang_up.exchange(false)) {
            hang_up_seen = true;
            std::this_thread::sleep_for(50ms);
        }
        return ready;
    };
    serial::CSerialPort port;
    Listener listener(port);
    listener.close_on_error = true;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Pty old_end;
        Pty new_end;
        open_at_9600(port, old_end.path());
        hang_up_seen = false;
        slow_hang_up = true;
        old_end.hang_up();
        const auto deadline = std::chrono::steady_clock::now() + k_wait;
        // Goes on as soon as the monitor has seen the hang-up, which leaves it most of its 50 ms
        // sleep still ahead during the reopen.
        while (!hang_up_seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(hang_up_seen);

        port.configure(new_end.path(), 9600, serial::ParityNone, 8, serial::StopOne,
                       serial::FlowNone, 512);
        // There is no close() before this: open() itself has to finish with the earlier monitor.
        ASSERT_TRUE(port.open());
        // Taken after open() returned. An error reported before that is allowed; from here on the
        // count must not move.
        const int errors_before = listener.errors();
        const size_t bytes_before = listener.data().size();
        // Longer than the old monitor's delay: a stale notification would be through by now.
        std::this_thread::sleep_for(100ms);

        // The round number as data shows that the byte received last belongs to this round's
        // device.
        new_end.send({static_cast<uint8_t>(round)});
        ASSERT_TRUE(listener.wait_for_bytes(bytes_before + 1))
            << "open " << port.is_open() << ", errors " << listener.errors() << " (before "
            << errors_before << ")";
        EXPECT_EQ(listener.data().back(), static_cast<uint8_t>(round));
        EXPECT_TRUE(port.is_open());
        EXPECT_EQ(listener.errors(), errors_before);
        port.close();
    }
}

// The host's error handler closes the port on the monitor thread; the device, its lock and its
// exclusive hold must go then, not at some later open.
TEST_F(SysSeam, CloseFromTheErrorHandlerReleasesTheDevice) {
    Pty pty;
    serial::CSerialPort port;
    Listener listener(port);
    listener.close_on_error = true;
    open_at_9600(port, pty.path());
    state.monitor_fault = GoneEndOfFile;
    pty.send({1});
    ASSERT_TRUE(listener.wait_for_errors(1));
    // Being told of the error is not yet the release, which may still be under way on the monitor
    // thread, so the test waits for the closes up to a deadline.
    const auto deadline = std::chrono::steady_clock::now() + k_wait;
    while (state.closes.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The device and both ends of the wake-up pipe.
    EXPECT_EQ(state.closes.load(), 3);
    {
        std::lock_guard guard(state.mutex);
        // The lock and the exclusive hold must have been given back, and be the last thing asked
        // of the device.
        EXPECT_EQ(state.flocks.back(), LOCK_UN);
        EXPECT_EQ(state.ioctls.back(), static_cast<unsigned long>(TIOCNXCL));
    }
    // Lifted first, or the next port's monitor would meet the same end of file.
    state.monitor_fault = GoneNone;
    // A second object, because reopening the first one could itself release what was left over.
    serial::CSerialPort other;
    open_at_9600(other, pty.path());
}

TEST_F(SysSeam, BaudRateChangeReachesTheTerminal) {
    Pty pty;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
    port.set_baud_rate(115200);
    // Declared after the port on purpose. The port is still open, and its destructor goes through
    // fakes that lock this mutex; in this order the guard is gone by then, while the other way
    // round the test would deadlock.
    std::lock_guard guard(state.mutex);
    // One set at the open and one for the new rate.
    ASSERT_EQ(state.settings.size(), 2u);
    EXPECT_EQ(cfgetospeed(&state.settings.back()), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&state.settings.back()), speed_t(B115200));
    EXPECT_EQ(state.settings.back().c_cflag & CSIZE, tcflag_t(CS8));
}

// /dev/tty without a controlling terminal fails with ENXIO, which is no missing device.
TEST_F(SysSeam, ControllingTerminalWithoutOneIsNamed) {
    // Stands in for the real file, so the result does not depend on whether the test itself runs
    // with a controlling terminal. Device number 5, 0 is /dev/tty on Linux.
    serial::sys.stat = [](const char *, struct stat *info) {
        *info = {};
        info->st_mode = S_IFCHR | 0666;
        info->st_rdev = makedev(5, 0);
        return 0;
    };
    state.open_errno = ENXIO;
    serial::CSerialPort port;
    port.configure("/dev/tty", 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone, 512);
    try {
        port.open();
        FAIL() << "open succeeded";
    } catch (const serial::PortError &e) {
        EXPECT_EQ(e.kind(), serial::ErrorKind::NotSerial);
        EXPECT_EQ(std::string(e.what()), "/dev/tty stands for the controlling terminal, and this "
                                         "program has none: name the serial port itself.");
    }
}

TEST_F(SysSeam, PermissionDeniedNamesTheDevicesGroup) {
    Pty pty;
    struct stat info {};
    ASSERT_EQ(::stat(pty.path().c_str(), &info), 0);
    const group *owner = getgrgid(info.st_gid);
    // The expected name follows the rule being tested: the device's group, or "dialout" if the
    // group has no entry or is root's. It is copied into a string before open(), since getgrgid
    // may reuse its storage.
    const std::string group_name =
        owner != nullptr && info.st_gid != 0 ? owner->gr_name : "dialout";

    // The fake refuses the open, so the test also works for root, whom the file's permissions
    // would not stop.
    state.open_errno = EACCES;
    serial::CSerialPort port;
    port.configure(pty.path(), 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone, 512);
    try {
        port.open();
        FAIL() << "open succeeded";
    } catch (const serial::PortError &e) {
        EXPECT_EQ(e.kind(), serial::ErrorKind::Permission);
        EXPECT_EQ(std::string(e.what()), "Permission denied on serial port " + pty.path() +
                                             ": add your user to the group '" + group_name +
                                             "' (sudo usermod -aG " + group_name +
                                             " $USER), then log in again.");
    }
    EXPECT_FALSE(port.is_open());
}

// A refused setting must not leave the device held: the next open of it succeeds.
TEST_F(SysSeam, FailedSetupReleasesTheDevice) {
    Pty pty;
    state.tcsetattr_errno = EINVAL;
    {
        serial::CSerialPort port;
        port.configure(pty.path(), 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone,
                       512);
        EXPECT_THROW(port.open(), std::runtime_error);
        EXPECT_FALSE(port.is_open());
    }
    // The counts can match because setup failed before a wake-up pipe was closed: its two ends
    // would count as closes but not as opens.
    EXPECT_EQ(state.opens.load(), state.closes.load());
    state.tcsetattr_errno = 0;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
}

TEST_F(SysSeam, SettingsReachTheTerminal) {
    struct Case {
        int32_t baud, parity, data_bits, stop_bits, flow;
        speed_t speed;
        tcflag_t cflag; // CSIZE, PARENB, PARODD, CSTOPB, CRTSCTS bits expected
        tcflag_t iflag; // IXON, IXOFF bits expected
    };
    // In the second case even parity is PARENB without PARODD, and two stop bits are CSTOPB. The
    // last has one and a half stop bits, for which termios has no flag of its own: with 5 data
    // bits a UART takes CSTOPB to mean that.
    const Case cases[] = {
        {9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone, B9600, CS8, 0},
        {115200, serial::ParityEven, 7, serial::StopTwo, serial::FlowNone, B115200,
         CS7 | PARENB | CSTOPB, 0},
        {19200, serial::ParityOdd, 8, serial::StopOne, serial::FlowHardware, B19200,
         CS8 | PARENB | PARODD | CRTSCTS, 0},
        {4800, serial::ParityNone, 5, serial::StopOneAndHalf, serial::FlowSoftware, B4800,
         CS5 | CSTOPB, IXON | IXOFF},
    };
    // Compares just the bits the cases speak of; CLOCAL and CREAD are checked separately below.
    const tcflag_t cflag_mask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        Pty pty;
        serial::CSerialPort port;
        port.configure(pty.path(), c.baud, c.parity, c.data_bits, c.stop_bits, c.flow, 512);
        ASSERT_TRUE(port.open());
        termios t{};
        {
            std::lock_guard guard(state.mutex);
            ASSERT_FALSE(state.settings.empty());
            // Copied out so that the lock is released before the checks and before the port closes
            // through the fakes.
            t = state.settings.back();
        }
        EXPECT_EQ(t.c_cflag & cflag_mask, c.cflag);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.iflag);
        // Parity checking of input goes with a parity setting: on for the even and odd cases, off
        // without parity.
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != serial::ParityNone);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // A blocking read returns as soon as one byte is there.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
    }
}

// A device that accepts the settings but keeps only part of them is refused, naming what it
// did not take; a pseudo-terminal forces 8 data bits and no parity.
TEST_F(SysSeam, SettingsTheDeviceDidNotKeepAreNamed) {
    {
        std::lock_guard guard(state.mutex);
        // fake_tcgetattr now returns what the pseudo-terminal really kept: 8 data bits and no
        // parity instead of the 7 and even asked for. The rate and stop bits do stay, so the
        // message leaves them out.
        state.keeps_settings = false;
    }
    Pty pty;
    serial::CSerialPort port;
    port.configure(pty.path(), 9600, serial::ParityEven, 7, serial::StopOne, serial::FlowNone, 512);
    try {
        port.open();
        FAIL() << "open succeeded";
    } catch (const serial::PortError &e) {
        EXPECT_EQ(e.kind(), serial::ErrorKind::Other);
        EXPECT_EQ(std::string(e.what()),
                  "Serial port " + pty.path() + " refused these settings: data bits, parity.");
    }
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(state.opens.load(), state.closes.load()) << "the device is released";
}

TEST_F(SysSeam, UnsupportedSettingsAreRefusedWithoutOpeningTheDevice) {
    struct Case {
        int32_t baud, parity, data_bits, stop_bits, flow;
    };
    // Each case spoils one field of an otherwise good 9600, 8 data bits, no parity, one stop bit.
    // One and a half stop bits are refused here with 8 data bits, while SettingsReachTheTerminal
    // opens with them and 5.
    const Case cases[] = {
        {12345, serial::ParityNone, 8, serial::StopOne, serial::FlowNone},
        {0, serial::ParityNone, 8, serial::StopOne, serial::FlowNone},
        {9600, 7, 8, serial::StopOne, serial::FlowNone},
        {9600, serial::ParityNone, 9, serial::StopOne, serial::FlowNone},
        {9600, serial::ParityNone, 8, serial::StopOneAndHalf, serial::FlowNone},
        {9600, serial::ParityNone, 8, 3, serial::FlowNone},
        {9600, serial::ParityNone, 8, serial::StopOne, 4},
    };
    Pty pty;
    for (const Case &c : cases) {
        serial::CSerialPort port;
        port.configure(pty.path(), c.baud, c.parity, c.data_bits, c.stop_bits, c.flow, 512);
        EXPECT_THROW(port.open(), std::invalid_argument);
        EXPECT_FALSE(port.is_open());
    }
    // Refused before the device is even opened, so its modem lines never move.
    EXPECT_EQ(state.opens.load(), 0);
}

// Exclusive hold and low latency are taken at open and given back at close; a driver that
// refuses low latency (as pseudo-terminals do) is left as it is.
TEST_F(SysSeam, ExclusiveHoldAndLowLatencyAreRestoredAtClose) {
    for (bool supported : {true, false}) {
        SCOPED_TRACE(supported);
        {
            std::lock_guard guard(state.mutex);
            // The logs last for the whole test, so what the previous round left is dropped before
            // the exact comparisons below.
            state.ioctls.clear();
            state.flocks.clear();
            state.serial_flags_set.clear();
        }
        state.serial_supported = supported;
        // A flag that has nothing to do with latency: it has to survive both changes.
        state.serial_flags = ASYNC_SPD_HI;
        Pty pty;
        serial::CSerialPort port;
        open_at_9600(port, pty.path());
        port.close();

        // ioctls() takes the mutex itself, so it is called before the guard below.
        const std::vector<unsigned long> calls = ioctls();
        ASSERT_FALSE(calls.empty());
        // Exclusive hold is the first request logged at open and its release the last at close, so
        // everything between happens under it.
        EXPECT_EQ(calls.front(), static_cast<unsigned long>(TIOCEXCL));
        EXPECT_EQ(calls.back(), static_cast<unsigned long>(TIOCNXCL));
        std::lock_guard guard(state.mutex);
        // LOCK_NB makes a lock held by someone else fail at once instead of blocking the open.
        EXPECT_EQ(state.flocks, (std::vector<int>{LOCK_EX | LOCK_NB, LOCK_UN}));
        if (supported) {
            // Two sets: the open adds ASYNC_LOW_LATENCY to the flags it found, and the close
            // writes the old flags back.
            EXPECT_EQ(state.serial_flags_set,
                      (std::vector<unsigned>{ASYNC_SPD_HI | ASYNC_LOW_LATENCY, ASYNC_SPD_HI}));
        } else {
            EXPECT_TRUE(state.serial_flags_set.empty());
        }
    }
    // Already low latency: nothing to set, and nothing to take back.
    state.serial_supported = true;
    // The flag was there before the open, so clearing it at close would change a setting that the
    // port did not make.
    state.serial_flags = ASYNC_LOW_LATENCY;
    {
        std::lock_guard guard(state.mutex);
        state.serial_flags_set.clear();
    }
    Pty pty;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
    port.close();
    std::lock_guard guard(state.mutex);
    EXPECT_TRUE(state.serial_flags_set.empty());
}

// The next program finds the port as it was, not raw at our last rate.
TEST_F(SysSeam, TerminalSettingsArePutBackAtClose) {
    Pty pty;
    termios before{};
    {
        // Read through the system's own calls and not the seam, so nothing of it enters the logs.
        // O_NOCTTY keeps the terminal from becoming the test's controlling one.
        const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        ::close(fd);
    }
    serial::CSerialPort port;
    port.configure(pty.path(), 115200, serial::ParityNone, 8, serial::StopOne, serial::FlowNone,
                   512);
    ASSERT_TRUE(port.open());
    port.close();
    std::lock_guard guard(state.mutex);
    // At least one set at the open and one at the close; the last one is the restored state.
    ASSERT_GE(state.settings.size(), 2u);
    const termios &after = state.settings.back();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    // Shows that the comparisons above mean something: the settings before were not already at the
    // rate the port used.
    EXPECT_NE(cfgetospeed(&after), speed_t(B115200));
}

// Counted from the open on, and kept once the port is closed; nothing where nothing is counted.
TEST_F(SysSeam, LineErrorsCountFromTheOpen) {
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted);
        state.counts_supported = counted;
        // The driver's totals at the open are the baseline: framing then goes from 7 to 10, which
        // gives 3, and overruns from 1 to 3, which gives 2.
        state.framing = 7;
        state.overruns = 1;
        Pty pty;
        serial::CSerialPort port;
        open_at_9600(port, pty.path());
        state.framing = 10;
        state.overruns = 3;
        const serial::LineErrors open = port.line_errors();
        port.close();
        // Goes up after the close, so the second reading shows that the result is kept from the
        // close and no longer asked of the driver.
        state.framing = 20;
        const serial::LineErrors closed = port.line_errors();
        for (const serial::LineErrors &errors : {open, closed}) {
            EXPECT_EQ(errors.framing, counted ? 3u : 0u);
            EXPECT_EQ(errors.overrun, counted ? 2u : 0u);
            EXPECT_EQ(errors.parity, 0u);
        }
    }
}

} // namespace
