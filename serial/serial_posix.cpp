// POSIX backend of the kit: a raw tty with an exclusive hold, and a pipe that wakes its waits.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "serial_platform.hpp"
#include "serial_sys.hpp"
#include "uucp_lock.hpp"

namespace serial {
namespace {

template <class Call> auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

std::string device_group(const std::string &path) {
    struct stat info {};
    if (sys.stat(path.c_str(), &info) == 0 && info.st_gid != 0) {
        struct group entry {};
        struct group *found = nullptr;
        char text[4096];
        if (getgrgid_r(info.st_gid, &entry, text, sizeof text, &found) == 0 && found != nullptr) {
            return found->gr_name;
        }
    }
    return "dialout";
}

// Names what the path is when that explains the failure better than the error code does.
std::string not_a_port_reason(const std::string &path, int error) {
    struct stat info {};
    if (sys.stat(path.c_str(), &info) != 0) {
        return {};
    }
    if (S_ISSOCK(info.st_mode)) {
        return path + " is a socket, not a serial port.";
    }
    if (S_ISCHR(info.st_mode) && major(info.st_rdev) == 5 && minor(info.st_rdev) == 0 &&
        error == ENXIO) {
        return path + " stands for the controlling terminal, and this program has none: name the "
                      "serial port itself.";
    }
    return {};
}

[[noreturn]] void throw_open_error(const std::string &path, int error) {
    if (std::string reason = not_a_port_reason(path, error); !reason.empty()) {
        throw PortError(ErrorKind::NotSerial, reason);
    }
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        throw PortError(ErrorKind::Missing, "Serial port " + path +
                                                " does not exist: check the name and that the "
                                                "device is plugged in.");
    case EACCES:
    case EPERM: {
        const std::string group = device_group(path);
        throw PortError(ErrorKind::Permission, "Permission denied on serial port " + path +
                                                   ": add your user to the group '" + group +
                                                   "' (sudo usermod -aG " + group +
                                                   " $USER), then log in again.");
    }
    case EBUSY:
    case EWOULDBLOCK:
        throw PortError(ErrorKind::Busy, "Serial port " + path +
                                             " is busy: another program is using it; close that "
                                             "program and try again.");
    case ENOTTY:
    case EINVAL:
        throw PortError(ErrorKind::NotSerial, path + " is not a serial port.");
    default:
        throw PortError(ErrorKind::Other,
                        "Cannot open serial port " + path + ": " + std::strerror(error) + ".");
    }
}

speed_t speed_code(int32_t baud_rate) {
    struct rate {
        int32_t baud;
        speed_t code;
    };
    static constexpr rate rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},
#ifdef B460800
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
    };
    for (const rate &r : rates) {
        if (r.baud == baud_rate) {
            return r.code;
        }
    }
    throw std::invalid_argument("Baud rate " + std::to_string(baud_rate) +
                                " is not supported by this serial port.");
}

// Raw, 8N1 unless configured otherwise, receiver on, modem lines ignored. HUPCL is left as it
// was so that DTR/RTS behave at close as the system has them set up.
termios raw_settings(termios t, const PortSettings &s) {
    const speed_t speed = speed_code(s.baud_rate);
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= CLOCAL | CREAD;

    switch (s.data_bits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    case 8:
        t.c_cflag |= CS8;
        break;
    default:
        throw std::invalid_argument(std::to_string(s.data_bits) +
                                    " data bits are not supported; use 5 to 8.");
    }
    switch (s.parity) {
    case ParityNone:
        break;
    case ParityOdd:
        t.c_cflag |= PARENB | PARODD;
        break;
    case ParityEven:
        t.c_cflag |= PARENB;
        break;
    default:
        throw std::invalid_argument("Unknown parity code " + std::to_string(s.parity) + ".");
    }
    switch (s.stop_bits) {
    case StopOne:
        break;
    case StopTwo:
        t.c_cflag |= CSTOPB;
        break;
    case StopOneAndHalf:
        // The UART sends 1.5 stop bits for CSTOPB only with 5 data bits.
        if (s.data_bits == 5) {
            t.c_cflag |= CSTOPB;
            break;
        }
        throw std::invalid_argument("1.5 stop bits need 5 data bits.");
    default:
        throw std::invalid_argument("Unknown stop-bit code " + std::to_string(s.stop_bits) + ".");
    }
    switch (s.flow_control) {
    case FlowNone:
        break;
    case FlowHardware:
        t.c_cflag |= CRTSCTS;
        break;
    case FlowSoftware:
        t.c_iflag |= IXON | IXOFF;
        break;
    default:
        throw std::invalid_argument("Unknown flow-control code " + std::to_string(s.flow_control) +
                                    ".");
    }
    // Without INPCK the receiver would pass bytes with parity errors on as good ones.
    if (s.parity != ParityNone) {
        t.c_iflag |= INPCK;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

// What the device kept of the settings asked for, as a list of the ones it refused.
std::string refused_settings(const termios &wanted, const termios &got) {
    struct Part {
        const char *name;
        bool refused;
    };
    const auto differs = [&](tcflag_t termios::*field, tcflag_t mask) {
        return ((wanted.*field ^ got.*field) & mask) != 0;
    };
    const Part parts[] = {
        {"baud rate",
         cfgetispeed(&wanted) != cfgetispeed(&got) || cfgetospeed(&wanted) != cfgetospeed(&got)},
        {"data bits", differs(&termios::c_cflag, CSIZE)},
        {"parity",
         differs(&termios::c_cflag, PARENB | PARODD) || differs(&termios::c_iflag, INPCK)},
        {"stop bits", differs(&termios::c_cflag, CSTOPB)},
        {"flow control",
         differs(&termios::c_cflag, CRTSCTS) || differs(&termios::c_iflag, IXON | IXOFF)},
    };
    std::string refused;
    for (const Part &part : parts) {
        if (part.refused) {
            refused += (refused.empty() ? "" : ", ") + std::string(part.name);
        }
    }
    return refused;
}

// Applies the settings and reads them back: a driver may accept tcsetattr and keep only part.
void apply_settings(int fd, const termios &wanted, const std::string &path) {
    if (retry_eintr([&] { return sys.tcsetattr(fd, TCSANOW, &wanted); }) != 0) {
        const int error = errno;
        throw PortError(ErrorKind::Other,
                        "Cannot set up serial port " + path + ": " + std::strerror(error) + ".");
    }
    termios got{};
    if (retry_eintr([&] { return sys.tcgetattr(fd, &got); }) != 0) {
        const int error = errno;
        throw PortError(ErrorKind::Other,
                        "Cannot set up serial port " + path + ": " + std::strerror(error) + ".");
    }
    if (const std::string refused = refused_settings(wanted, got); !refused.empty()) {
        throw SettingsRefused("Serial port " + path + " refused these settings: " + refused + ".");
    }
}

// Everything one open holds, released in reverse order of taking.
struct Handles {
    int fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    bool locked = false;
    bool exclusive = false;
    bool low_latency_set = false; // we turned ASYNC_LOW_LATENCY on and turn it off again
    // The terminal settings found at open, put back at close as terminal programs do, so that
    // the next program finds the port as it was and not raw at our last rate.
    bool restore_settings = false;
    termios original{};
    std::string lock_file; // our UUCP lock, removed after the device is closed
#ifdef __linux__
    bool counts_errors = false; // the driver keeps line-error counts (pseudo-terminals do not)
    serial_icounter_struct counted_at_open{};
#endif
};

void release(Handles &h) {
    if (h.fd >= 0) {
        if (h.restore_settings) {
            // A device that went away refuses this; there is nothing left to restore then.
            (void)retry_eintr([&] { return sys.tcsetattr(h.fd, TCSANOW, &h.original); });
        }
#ifdef __linux__
        if (h.low_latency_set) {
            serial_struct info{};
            if (retry_eintr([&] { return sys.ioctl(h.fd, TIOCGSERIAL, &info); }) == 0) {
                info.flags &= ~ASYNC_LOW_LATENCY;
                retry_eintr([&] { return sys.ioctl(h.fd, TIOCSSERIAL, &info); });
            }
        }
#endif
        if (h.exclusive) {
            retry_eintr([&] { return sys.ioctl(h.fd, TIOCNXCL, nullptr); });
        }
        if (h.locked) {
            retry_eintr([&] { return sys.flock(h.fd, LOCK_UN); });
        }
        // Not retried on EINTR: Linux has released the descriptor by then.
        sys.close(h.fd);
    }
    if (h.wake_read >= 0) {
        sys.close(h.wake_read);
    }
    if (h.wake_write >= 0) {
        sys.close(h.wake_write);
    }
    detail::drop_uucp_lock(h.lock_file);
    h = Handles{};
}

void request_low_latency(Handles &h) {
#ifdef __linux__
    serial_struct info{};
    // Pseudo-terminals and some USB drivers refuse these; the port then works as it is.
    if (retry_eintr([&] { return sys.ioctl(h.fd, TIOCGSERIAL, &info); }) != 0 ||
        (info.flags & ASYNC_LOW_LATENCY) != 0) {
        return;
    }
    info.flags |= ASYNC_LOW_LATENCY;
    h.low_latency_set = retry_eintr([&] { return sys.ioctl(h.fd, TIOCSSERIAL, &info); }) == 0;
#else
    (void)h;
#endif
}

void start_counting_errors(Handles &h) {
#ifdef __linux__
    h.counts_errors =
        retry_eintr([&] { return sys.ioctl(h.fd, TIOCGICOUNT, &h.counted_at_open); }) == 0;
#else
    (void)h;
#endif
}

void acquire_into(Handles &h, const PortSettings &s) {
    const char *path = s.port_name.c_str();
    // Before the device is opened: opening alone raises DTR on a port another program holds.
    h.lock_file = detail::take_uucp_lock(s.port_name);
    h.fd = retry_eintr([&] { return sys.open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (h.fd < 0) {
        throw_open_error(s.port_name, errno);
    }
    if (retry_eintr([&] { return sys.flock(h.fd, LOCK_EX | LOCK_NB); }) == 0) {
        h.locked = true;
    } else if (errno == EWOULDBLOCK) {
        throw_open_error(s.port_name, EBUSY);
    } // else the file system has no locks; TIOCEXCL still keeps others out

    if (retry_eintr([&] { return sys.ioctl(h.fd, TIOCEXCL, nullptr); }) != 0) {
        throw_open_error(s.port_name, errno);
    }
    h.exclusive = true;

    termios current{};
    if (retry_eintr([&] { return sys.tcgetattr(h.fd, &current); }) != 0) {
        throw_open_error(s.port_name, errno);
    }
    h.original = current;
    h.restore_settings = true;
    apply_settings(h.fd, raw_settings(current, s), s.port_name);
    request_low_latency(h);
    start_counting_errors(h);

    int wake[2];
    if (sys.pipe(wake) != 0) {
        const int error = errno;
        throw PortError(ErrorKind::Other, "Cannot open serial port " + s.port_name + ": " +
                                              std::strerror(error) + ".");
    }
    h.wake_read = wake[0];
    h.wake_write = wake[1];
}

bool device_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

// Milliseconds left until deadline for poll, rounded up; 0 once it has passed.
int poll_ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

class PosixDevice final : public detail::Device {
public:
    explicit PosixDevice(const Handles &handles) : h_(handles) {}
    PosixDevice(const PosixDevice &) = delete;
    PosixDevice &operator=(const PosixDevice &) = delete;
    ~PosixDevice() override { release(h_); }

    detail::ReadOutcome read(std::vector<uint8_t> &into) override {
        for (;;) {
            pollfd fds[2] = {{h_.fd, POLLIN, 0}, {h_.wake_read, POLLIN, 0}};
            if (retry_eintr([&] { return sys.poll(fds, 2, -1); }) < 0) {
                return detail::ReadOutcome::Failed;
            }
            if (fds[1].revents != 0) {
                return detail::ReadOutcome::Woken;
            }
            if ((fds[0].revents & POLLNVAL) != 0) {
                return detail::ReadOutcome::Failed;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
                return detail::ReadOutcome::Gone;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            const detail::ReadOutcome outcome = read_waiting(into);
            if (outcome != detail::ReadOutcome::Woken) { // Woken here: nothing was there after all
                return outcome;
            }
        }
    }

    void wake() override {
        // Never drained, so every poll of the pipe from now on sees it too.
        const char byte = 1;
        retry_eintr([&] { return sys.write(h_.wake_write, &byte, 1); });
    }

    int32_t write(const uint8_t *bytes, int32_t count, uint32_t timeout_ms) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int32_t done = 0;
        while (done < count) {
            const size_t left = static_cast<size_t>(count - done);
            const ssize_t n = retry_eintr([&] { return sys.write(h_.fd, bytes + done, left); });
            if (n > 0) {
                done += static_cast<int32_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for_room(deadline)) {
                return -1;
            }
        }
        return count;
    }

    void set_baud_rate(const PortSettings &settings) override {
        termios current{};
        if (retry_eintr([&] { return sys.tcgetattr(h_.fd, &current); }) != 0) {
            const int error = errno;
            throw PortError(device_gone(error) ? ErrorKind::Unplugged : ErrorKind::Other,
                            "Cannot change the rate of serial port " + settings.port_name + ": " +
                                std::strerror(error) + ".");
        }
        const speed_t speed = speed_code(settings.baud_rate);
        cfsetispeed(&current, speed);
        cfsetospeed(&current, speed);
        apply_settings(h_.fd, current, settings.port_name);
    }

    LineErrors line_errors() const override {
        LineErrors errors;
#ifdef __linux__
        serial_icounter_struct now{};
        if (!h_.counts_errors ||
            retry_eintr([&] { return sys.ioctl(h_.fd, TIOCGICOUNT, &now); }) != 0) {
            return errors;
        }
        const serial_icounter_struct &open = h_.counted_at_open;
        const auto since = [](int after, int before) {
            return static_cast<uint32_t>(after) - static_cast<uint32_t>(before);
        };
        errors.framing = since(now.frame, open.frame);
        errors.overrun =
            since(now.overrun, open.overrun) + since(now.buf_overrun, open.buf_overrun);
        errors.parity = since(now.parity, open.parity);
#endif
        return errors;
    }

private:
    // Appends the bytes waiting now. Woken when there were none (another reader of the
    // descriptor was quicker); an end of file or a vanished device is Gone.
    detail::ReadOutcome read_waiting(std::vector<uint8_t> &into) {
        int waiting = 0;
        if (retry_eintr([&] { return sys.ioctl(h_.fd, FIONREAD, &waiting); }) != 0) {
            return device_gone(errno) ? detail::ReadOutcome::Gone : detail::ReadOutcome::Failed;
        }
        const size_t before = into.size();
        into.resize(before + static_cast<size_t>(std::max(waiting, k_min_read)));
        const ssize_t n = retry_eintr(
            [&] { return sys.read(h_.fd, into.data() + before, into.size() - before); });
        const int error = errno;
        into.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            return detail::ReadOutcome::Bytes;
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            return detail::ReadOutcome::Woken;
        }
        return n == 0 || device_gone(error) ? detail::ReadOutcome::Gone
                                            : detail::ReadOutcome::Failed;
    }

    // False when the deadline passed, the port was woken or the device failed.
    bool wait_for_room(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const int wait_ms = poll_ms_until(deadline);
            if (wait_ms == 0) {
                return false;
            }
            pollfd fds[2] = {{h_.fd, POLLOUT, 0}, {h_.wake_read, POLLIN, 0}};
            const int ready = retry_eintr([&] { return sys.poll(fds, 2, wait_ms); });
            if (ready < 0 || fds[1].revents != 0 ||
                (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return false;
            }
            if ((fds[0].revents & POLLOUT) != 0) {
                return true;
            }
        }
    }

    // Read at least this much when the count is unknown, so that an end of file shows.
    static constexpr int k_min_read = 256;

    Handles h_;
};

} // namespace

namespace detail {

std::unique_ptr<Device> open_device(const PortSettings &settings) {
    if (settings.port_name.empty()) {
        throw std::invalid_argument("No serial port name was configured.");
    }
    // Refuse bad settings before opening: an open alone already raises DTR and RTS.
    (void)raw_settings(termios{}, settings);
    Handles h;
    try {
        acquire_into(h, settings);
        return std::make_unique<PosixDevice>(h);
    } catch (...) {
        release(h);
        throw;
    }
}

} // namespace detail
} // namespace serial
