// POSIX backend of the kit: a raw tty with an exclusive hold and a monitor thread per open port.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "serial_platform.hpp"
#include "serial_sys.hpp"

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

bool device_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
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

[[noreturn]] void throw_open_error(const std::string &path, int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        throw std::runtime_error("Serial port " + path +
                                 " does not exist: check the name and that the device is "
                                 "plugged in.");
    case EACCES:
    case EPERM: {
        const std::string group = device_group(path);
        throw std::runtime_error("Permission denied on serial port " + path +
                                 ": add your user to the group '" + group + "' (sudo usermod -aG " +
                                 group + " $USER), then log in again.");
    }
    case EBUSY:
    case EWOULDBLOCK:
        throw std::runtime_error("Serial port " + path +
                                 " is busy: another program is using it; close that program "
                                 "and try again.");
    case ENOTTY:
        throw std::runtime_error(path + " is not a serial port.");
    default:
        throw std::runtime_error("Cannot open serial port " + path + ": " + std::strerror(error) +
                                 ".");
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
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

// Everything one open holds, released in reverse order of taking.
struct Handles {
    int fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    bool locked = false;
    bool exclusive = false;
    bool low_latency_set = false; // we turned ASYNC_LOW_LATENCY on and turn it off again
};

void release(Handles &h) {
    if (h.fd >= 0) {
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

Handles acquire(const PortSettings &s) {
    if (s.port_name.empty()) {
        throw std::invalid_argument("No serial port name was configured.");
    }
    // Refuse bad settings before opening: an open alone already raises DTR and RTS.
    (void)raw_settings(termios{}, s);
    Handles h;
    const char *path = s.port_name.c_str();
    h.fd = retry_eintr([&] { return sys.open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (h.fd < 0) {
        throw_open_error(s.port_name, errno);
    }
    try {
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
        const termios wanted = raw_settings(current, s);
        if (retry_eintr([&] { return sys.tcsetattr(h.fd, TCSANOW, &wanted); }) != 0) {
            const int error = errno;
            throw std::runtime_error("Cannot set up serial port " + s.port_name + ": " +
                                     std::strerror(error) + ".");
        }
        request_low_latency(h);

        int wake[2];
        if (sys.pipe(wake) != 0) {
            const int error = errno;
            throw std::runtime_error("Cannot open serial port " + s.port_name + ": " +
                                     std::strerror(error) + ".");
        }
        h.wake_read = wake[0];
        h.wake_write = wake[1];
    } catch (...) {
        release(h);
        throw;
    }
    return h;
}

class CSerialPortUnixBase final : public CSerialPortBase {
public:
    CSerialPortUnixBase() = default;
    CSerialPortUnixBase(const CSerialPortUnixBase &) = delete;
    CSerialPortUnixBase &operator=(const CSerialPortUnixBase &) = delete;
    // Must not run on the monitor thread (from one of the port's own notifications).
    ~CSerialPortUnixBase() override { close(); }

    void configure(const PortSettings &settings) override {
        std::lock_guard guard(mutex_);
        settings_ = settings;
    }

    bool open() override {
        PortSettings settings;
        {
            std::lock_guard guard(mutex_);
            if (on_monitor()) {
                throw std::logic_error("A serial port cannot be reopened from its own "
                                       "notification.");
            }
            settings = settings_;
        }
        // Ends the monitor of an earlier open, so none of its notifications can follow.
        close();

        Handles handles = acquire(settings);
        std::lock_guard guard(mutex_);
        ++generation_;
        gone_.store(false);
        try {
            monitor_ = std::thread(&CSerialPortUnixBase::monitor, this, generation_, handles.fd,
                                   handles.wake_read);
        } catch (...) {
            release(handles);
            throw;
        }
        // Still under the lock: the new monitor raises nothing before both are set.
        monitor_id_ = monitor_.get_id();
        handles_ = handles;
        open_ = true;
        return true;
    }

    bool is_open() const override {
        std::lock_guard guard(mutex_);
        return open_;
    }

    void close() override {
        std::unique_lock lock(mutex_);
        if (open_) {
            open_ = false;
            // Wakes the monitor and any write waiting for room; the byte is never drained, so
            // everything polling the pipe from now on sees it too.
            const char wake = 1;
            retry_eintr([&] { return sys.write(handles_.wake_write, &wake, 1); });
        }
        if (on_monitor()) {
            // The monitor cannot join itself: it ends after the handler returns, and the owner
            // joins it and releases the device at the next open, close or destruction.
            return;
        }
        std::thread monitor = std::move(monitor_);
        monitor_id_ = {};
        Handles handles = std::exchange(handles_, Handles{});
        lock.unlock();
        if (monitor.joinable()) {
            monitor.join();
        }
        release(handles);
    }

    int32_t write(const void *data, int32_t count) override {
        if (count < 0 || (count > 0 && data == nullptr)) {
            return -1;
        }
        int fd = -1;
        int wake = -1;
        {
            std::lock_guard guard(mutex_);
            if (!open_) {
                return -1;
            }
            fd = handles_.fd;
            wake = handles_.wake_read;
        }
        const auto *bytes = static_cast<const uint8_t *>(data);
        int32_t done = 0;
        while (done < count) {
            const size_t left = static_cast<size_t>(count - done);
            const ssize_t n = retry_eintr([&] { return sys.write(fd, bytes + done, left); });
            if (n > 0) {
                done += static_cast<int32_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
                if (retry_eintr([&] { return sys.poll(fds, 2, -1); }) < 0 || fds[1].revents != 0 ||
                    (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                    return -1;
                }
                continue;
            }
            return -1;
        }
        return count;
    }

    int32_t read_all(std::vector<uint8_t> &buffer) override {
        buffer.clear();
        int fd = -1;
        {
            std::lock_guard guard(mutex_);
            if (!open_) {
                return -1;
            }
            fd = handles_.fd;
        }
        const ReadScope scope(*this);
        int waiting = 0;
        if (retry_eintr([&] { return sys.ioctl(fd, FIONREAD, &waiting); }) != 0) {
            if (device_gone(errno)) {
                gone_.store(true);
            }
            return -1;
        }
        if (waiting <= 0) {
            return 0;
        }
        buffer.resize(static_cast<size_t>(waiting));
        size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n =
                retry_eintr([&] { return sys.read(fd, buffer.data() + got, buffer.size() - got); });
            if (n > 0) {
                got += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            // End of file on a tty or a hard error: the device went away. Bytes already taken
            // are still handed out.
            if (n == 0 || device_gone(errno)) {
                gone_.store(true);
            }
            if (got == 0) {
                buffer.clear();
                return -1;
            }
            break;
        }
        buffer.resize(got);
        return static_cast<int32_t>(got);
    }

private:
    bool on_monitor() const { return std::this_thread::get_id() == monitor_id_; }

    bool current(uint64_t generation) const {
        std::lock_guard guard(mutex_);
        return open_ && generation_ == generation;
    }

    void raise_error(uint64_t generation) {
        if (current(generation)) {
            error.emit();
        }
    }

    // Blocks in poll on the port and the wake-up pipe; never consumes port bytes itself, so
    // read_all in the handler gets every one of them.
    void monitor(uint64_t generation, int fd, int wake) {
        for (;;) {
            const uint64_t reads_at_poll = reads_.load();
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (retry_eintr([&] { return sys.poll(fds, 2, -1); }) < 0) {
                raise_error(generation);
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                raise_error(generation);
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            int waiting = 0;
            if (retry_eintr([&] { return sys.ioctl(fd, FIONREAD, &waiting); }) != 0) {
                raise_error(generation);
                return;
            }
            // Readable with nothing to read means the device is gone, unless a read_all on
            // another thread took the bytes since poll returned.
            if (waiting <= 0) {
                if (active_reads_.load() > 0 || reads_.load() != reads_at_poll) {
                    continue;
                }
                raise_error(generation);
                return;
            }
            if (!current(generation)) {
                return;
            }
            const uint64_t reads_before = reads_.load();
            read_ready.emit();
            if (gone_.load()) {
                raise_error(generation);
                return;
            }
            if (reads_.load() == reads_before) {
                // Nobody read, so poll would report the same bytes at once: pace the next
                // look instead of spinning until a reader turns up.
                pollfd wake_only{wake, POLLIN, 0};
                const int woken =
                    retry_eintr([&] { return sys.poll(&wake_only, 1, k_unread_pause_ms); });
                if (woken < 0) {
                    raise_error(generation);
                }
                if (woken != 0) {
                    return;
                }
            }
        }
    }

    static constexpr int k_unread_pause_ms = 10;

    // Lets the monitor tell bytes taken by a reader from a device that went away.
    struct ReadScope {
        explicit ReadScope(CSerialPortUnixBase &port) : port(port) {
            port.active_reads_.fetch_add(1);
        }
        ~ReadScope() {
            port.active_reads_.fetch_sub(1);
            port.reads_.fetch_add(1);
        }
        ReadScope(const ReadScope &) = delete;
        ReadScope &operator=(const ReadScope &) = delete;
        CSerialPortUnixBase &port;
    };

    mutable std::mutex mutex_;
    PortSettings settings_;
    bool open_ = false;
    uint64_t generation_ = 0; // of the latest open; notifications of older ones are dropped
    Handles handles_;
    std::thread monitor_;
    std::thread::id monitor_id_;
    std::atomic<uint64_t> reads_{0}; // read_all calls finished
    std::atomic<int> active_reads_{0};
    std::atomic<bool> gone_{false};
};

} // namespace

namespace detail {

std::unique_ptr<CSerialPortBase> make_platform_port() {
    return std::make_unique<CSerialPortUnixBase>();
}

} // namespace detail
} // namespace serial
