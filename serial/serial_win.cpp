// Windows backend of the kit: a COM port opened for overlapped I/O, with a monitor thread per open.
//
// The monitor keeps one single-byte read pending; when it completes, the bytes then waiting are
// read at once and queued for read_all, and read-ready is raised. A pending read wakes on the
// first byte, like a wait for EV_RXCHAR, but it also works on drivers and emulations that do
// not report comm events (wine on a pseudo-terminal is one), so the tests cover the same code
// that users run.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial_platform.hpp"
#include "serial_win.hpp"

namespace serial {
namespace {

std::wstring widen(const std::string &text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size);
    }
    return out;
}

// The system's text for an error code, without the trailing period and line end.
std::string system_message(DWORD code) {
    char text[512] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(code) : message;
}

// Applies the settings to a DCB; invalid_argument for what no COM port can do.
void apply_settings(DCB &dcb, const PortSettings &s) {
    if (s.baud_rate <= 0) {
        throw std::invalid_argument("Baud rate " + std::to_string(s.baud_rate) +
                                    " is not supported by this serial port.");
    }
    dcb.BaudRate = static_cast<DWORD>(s.baud_rate);
    if (s.data_bits < 5 || s.data_bits > 8) {
        throw std::invalid_argument(std::to_string(s.data_bits) +
                                    " data bits are not supported; use 5 to 8.");
    }
    dcb.ByteSize = static_cast<BYTE>(s.data_bits);
    switch (s.parity) {
    case ParityNone:
        dcb.Parity = NOPARITY;
        break;
    case ParityOdd:
        dcb.Parity = ODDPARITY;
        break;
    case ParityEven:
        dcb.Parity = EVENPARITY;
        break;
    default:
        throw std::invalid_argument("Unknown parity code " + std::to_string(s.parity) + ".");
    }
    dcb.fParity = s.parity != ParityNone;
    switch (s.stop_bits) {
    case StopOne:
        dcb.StopBits = ONESTOPBIT;
        break;
    case StopTwo:
        dcb.StopBits = TWOSTOPBITS;
        break;
    case StopOneAndHalf:
        if (s.data_bits != 5) {
            throw std::invalid_argument("1.5 stop bits need 5 data bits.");
        }
        dcb.StopBits = ONE5STOPBITS;
        break;
    default:
        throw std::invalid_argument("Unknown stop-bit code " + std::to_string(s.stop_bits) + ".");
    }

    // Raw bytes: no error replacement, no NUL stripping, and no error that stalls all I/O
    // until it is cleared.
    dcb.fBinary = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    switch (s.flow_control) {
    case FlowNone:
        break;
    case FlowHardware:
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        break;
    case FlowSoftware:
        dcb.fOutX = TRUE;
        dcb.fInX = TRUE;
        dcb.fTXContinueOnXoff = TRUE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        break;
    default:
        throw std::invalid_argument("Unknown flow-control code " + std::to_string(s.flow_control) +
                                    ".");
    }
}

// Everything one open holds.
struct Handles {
    HANDLE port = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr; // manual reset; set by close, wakes the monitor and a waiting write
};

void release(Handles &h) {
    if (h.port != INVALID_HANDLE_VALUE) {
        CloseHandle(h.port);
    }
    if (h.stop != nullptr) {
        CloseHandle(h.stop);
    }
    h = Handles{};
}

Handles acquire(const PortSettings &s) {
    if (s.port_name.empty()) {
        throw std::invalid_argument("No serial port name was configured.");
    }
    DCB check{};
    apply_settings(check, s); // refuse bad settings before the device is touched

    Handles h;
    h.port =
        CreateFileW(widen(detail::device_path(s.port_name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h.port == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(detail::open_error_text(s.port_name, GetLastError()));
    }
    try {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h.port, &dcb)) {
            throw std::runtime_error(s.port_name + " is not a serial port.");
        }
        apply_settings(dcb, s);
        if (!SetCommState(h.port, &dcb)) {
            throw std::runtime_error("Cannot set up serial port " + s.port_name + ": " +
                                     system_message(GetLastError()) + ".");
        }
        // All zero: a read completes once the bytes asked for are there, a write once all were
        // sent. The monitor never asks for more than is waiting, except its one-byte wait.
        COMMTIMEOUTS timeouts{};
        if (!SetCommTimeouts(h.port, &timeouts)) {
            throw std::runtime_error("Cannot set up serial port " + s.port_name + ": " +
                                     system_message(GetLastError()) + ".");
        }
        h.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (h.stop == nullptr) {
            throw std::runtime_error("Cannot open serial port " + s.port_name + ": " +
                                     system_message(GetLastError()) + ".");
        }
    } catch (...) {
        release(h);
        throw;
    }
    return h;
}

enum class Io { done, failed, stopped };

// Waits for an overlapped operation that ReadFile or WriteFile started (their result in
// `started`), or for the stop event, in which case the operation is cancelled and waited for,
// since its buffer and OVERLAPPED must outlive it.
Io finish(HANDLE port, HANDLE stop, OVERLAPPED &ov, BOOL started, DWORD &count) {
    count = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return Io::failed;
    }
    if (!started) {
        const HANDLE events[2] = {ov.hEvent, stop};
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0) {
            CancelIoEx(port, &ov);
            GetOverlappedResult(port, &ov, &count, TRUE);
            return woken == WAIT_OBJECT_0 + 1 ? Io::stopped : Io::failed;
        }
    }
    return GetOverlappedResult(port, &ov, &count, FALSE) ? Io::done : Io::failed;
}

class Event {
public:
    Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class CSerialPortWinBase final : public CSerialPortBase {
public:
    CSerialPortWinBase() = default;
    CSerialPortWinBase(const CSerialPortWinBase &) = delete;
    CSerialPortWinBase &operator=(const CSerialPortWinBase &) = delete;
    // Must not run on the monitor thread (from one of the port's own notifications).
    ~CSerialPortWinBase() override { close(); }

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
        received_.clear();
        try {
            monitor_ = std::thread(&CSerialPortWinBase::monitor, this, generation_, handles);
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
            SetEvent(handles_.stop);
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
        Handles handles;
        {
            std::lock_guard guard(mutex_);
            if (!open_) {
                return -1;
            }
            handles = handles_;
        }
        Event done_event;
        if (done_event.get() == nullptr) {
            return -1;
        }
        const auto *bytes = static_cast<const uint8_t *>(data);
        int32_t done = 0;
        while (done < count) {
            OVERLAPPED ov{};
            ov.hEvent = done_event.get();
            DWORD written = 0;
            const BOOL started = WriteFile(handles.port, bytes + done,
                                           static_cast<DWORD>(count - done), nullptr, &ov);
            // Nothing written without an error would repeat forever.
            if (finish(handles.port, handles.stop, ov, started, written) != Io::done ||
                written == 0) {
                return -1;
            }
            done += static_cast<int32_t>(written);
        }
        return count;
    }

    int32_t read_all(std::vector<uint8_t> &buffer) override {
        buffer.clear();
        std::lock_guard guard(mutex_);
        if (!open_) {
            return -1;
        }
        buffer.swap(received_);
        return static_cast<int32_t>(buffer.size());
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

    // Appends to the queue for read_all; false when this open has ended meanwhile.
    bool deliver(uint64_t generation, const uint8_t *bytes, size_t count) {
        std::lock_guard guard(mutex_);
        if (!open_ || generation_ != generation) {
            return false;
        }
        received_.insert(received_.end(), bytes, bytes + count);
        return true;
    }

    void monitor(uint64_t generation, Handles handles) {
        Event done_event;
        if (done_event.get() == nullptr) {
            raise_error(generation);
            return;
        }
        std::vector<uint8_t> chunk;
        for (;;) {
            uint8_t first = 0;
            OVERLAPPED ov{};
            ov.hEvent = done_event.get();
            DWORD got = 0;
            Io io = finish(handles.port, handles.stop, ov,
                           ReadFile(handles.port, &first, 1, nullptr, &ov), got);
            if (io == Io::stopped) {
                return;
            }
            if (io == Io::failed) {
                // The wait for the port's next byte failed: the device went away or broke.
                raise_error(generation);
                return;
            }
            if (got == 0) {
                // A driver that completes an untimed read with nothing: pace the retry.
                if (WaitForSingleObject(handles.stop, k_empty_read_pause_ms) != WAIT_TIMEOUT) {
                    return;
                }
                continue;
            }
            chunk.assign(1, first);

            DWORD errors = 0;
            COMSTAT status{};
            if (ClearCommError(handles.port, &errors, &status) && status.cbInQue > 0) {
                chunk.resize(1 + status.cbInQue);
                ov = OVERLAPPED{};
                ov.hEvent = done_event.get();
                io = finish(handles.port, handles.stop, ov,
                            ReadFile(handles.port, chunk.data() + 1, status.cbInQue, nullptr, &ov),
                            got);
                if (io == Io::stopped) {
                    return;
                }
                chunk.resize(io == Io::done ? 1 + got : 1);
                if (io == Io::failed) {
                    // Hand out the byte already taken, then report the failure.
                    if (deliver(generation, chunk.data(), chunk.size())) {
                        read_ready.emit();
                    }
                    raise_error(generation);
                    return;
                }
            }
            if (!deliver(generation, chunk.data(), chunk.size())) {
                return;
            }
            read_ready.emit();
        }
    }

    static constexpr DWORD k_empty_read_pause_ms = 10;

    mutable std::mutex mutex_;
    PortSettings settings_;
    bool open_ = false;
    uint64_t generation_ = 0; // of the latest open; notifications of older ones are dropped
    Handles handles_;
    std::vector<uint8_t> received_; // read by the monitor, not yet taken by read_all
    std::thread monitor_;
    std::thread::id monitor_id_;
};

} // namespace

namespace detail {

std::string device_path(const std::string &port_name) {
    const std::string prefix = "\\\\.\\";
    return port_name.compare(0, prefix.size(), prefix) == 0 ? port_name : prefix + port_name;
}

std::string open_error_text(const std::string &port_name, uint32_t error_code) {
    switch (error_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DEV_NOT_EXIST:
        return "Serial port " + port_name +
               " does not exist: check the name and that the device is plugged in.";
    case ERROR_ACCESS_DENIED:
        // What Windows reports for a COM port that another program holds open.
        return "Access to serial port " + port_name +
               " was denied: another program is probably using it; close that program and try "
               "again.";
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return "Serial port " + port_name +
               " is busy: another program is using it; close that program and try again.";
    default:
        return "Cannot open serial port " + port_name + ": " + system_message(error_code) + ".";
    }
}

std::unique_ptr<CSerialPortBase> make_platform_port() {
    return std::make_unique<CSerialPortWinBase>();
}

} // namespace detail
} // namespace serial
