// Windows backend of the kit: a COM port opened for overlapped I/O, and an event that wakes it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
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
    HANDLE stop = nullptr; // manual reset; set by wake, ends the monitor's read and any write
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

[[noreturn]] void throw_setup_error(const std::string &port_name) {
    throw PortError(ErrorKind::Other, "Cannot set up serial port " + port_name + ": " +
                                          system_message(GetLastError()) + ".");
}

// Applies the DCB and reads it back: a driver may accept SetCommState and keep only part of it.
// A rate its UART cannot do it refuses with ERROR_INVALID_PARAMETER.
void set_comm_state(HANDLE port, DCB &wanted, const std::string &port_name) {
    if (!SetCommState(port, &wanted)) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            throw SettingsRefused("Serial port " + port_name +
                                  " refused these settings: baud rate.");
        }
        throw_setup_error(port_name);
    }
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(port, &got)) {
        throw_setup_error(port_name);
    }
    if (const std::string refused = detail::refused_settings(wanted, got); !refused.empty()) {
        throw SettingsRefused("Serial port " + port_name + " refused these settings: " + refused +
                              ".");
    }
}

void acquire_into(Handles &h, const PortSettings &s) {
    h.port =
        CreateFileW(widen(detail::device_path(s.port_name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                    0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h.port == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        throw PortError(detail::open_error_kind(code), detail::open_error_text(s.port_name, code));
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h.port, &dcb)) {
        throw PortError(ErrorKind::NotSerial, s.port_name + " is not a serial port.");
    }
    apply_settings(dcb, s);
    set_comm_state(h.port, dcb, s.port_name);
    // All zero: a read completes once the bytes asked for are there, a write once all were
    // sent. The monitor never asks for more than is waiting, except its one-byte wait.
    COMMTIMEOUTS timeouts{};
    if (!SetCommTimeouts(h.port, &timeouts)) {
        throw_setup_error(s.port_name);
    }
    h.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h.stop == nullptr) {
        throw PortError(ErrorKind::Other, "Cannot open serial port " + s.port_name + ": " +
                                              system_message(GetLastError()) + ".");
    }
}

enum class Io { done, failed, stopped, timed_out };

// Waits up to wait_ms for an overlapped operation that ReadFile or WriteFile started (their
// result in `started`), or for the stop event. Unless it completed, the operation is cancelled
// and waited for, since its buffer and OVERLAPPED must outlive it. On Io::failed, error holds
// the system's code for the failure.
Io finish(HANDLE port, HANDLE stop, OVERLAPPED &ov, BOOL started, DWORD &count, DWORD &error,
          DWORD wait_ms = INFINITE) {
    count = 0;
    error = ERROR_SUCCESS;
    if (!started && (error = GetLastError()) != ERROR_IO_PENDING) {
        return Io::failed;
    }
    if (!started) {
        const HANDLE events[2] = {ov.hEvent, stop};
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, wait_ms);
        if (woken != WAIT_OBJECT_0) {
            error = woken == WAIT_FAILED ? GetLastError() : ERROR_SUCCESS;
            CancelIoEx(port, &ov);
            GetOverlappedResult(port, &ov, &count, TRUE);
            return woken == WAIT_OBJECT_0 + 1 ? Io::stopped
                   : woken == WAIT_TIMEOUT    ? Io::timed_out
                                              : Io::failed;
        }
    }
    if (GetOverlappedResult(port, &ov, &count, FALSE)) {
        return Io::done;
    }
    error = GetLastError();
    return Io::failed;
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

// The monitor keeps one single-byte read pending; when it completes, the bytes then waiting are
// read at once. A pending read wakes on the first byte, like a wait for EV_RXCHAR, but it also
// works on drivers and emulations that do not report comm events (wine on a pseudo-terminal is
// one), so the tests cover the same code that users run.
class WinDevice final : public detail::Device {
public:
    explicit WinDevice(const Handles &handles) : h_(handles) {}
    WinDevice(const WinDevice &) = delete;
    WinDevice &operator=(const WinDevice &) = delete;
    ~WinDevice() override { release(h_); }

    detail::ReadOutcome read(std::vector<uint8_t> &into) override {
        if (read_event_.get() == nullptr) {
            return detail::ReadOutcome::Failed;
        }
        for (;;) {
            uint8_t first = 0;
            OVERLAPPED ov{};
            ov.hEvent = read_event_.get();
            DWORD got = 0;
            DWORD error = 0;
            const Io io = finish(h_.port, h_.stop, ov, ReadFile(h_.port, &first, 1, nullptr, &ov),
                                 got, error);
            if (io == Io::stopped) {
                return detail::ReadOutcome::Woken;
            }
            if (io != Io::done) {
                return detail::device_gone(error) ? detail::ReadOutcome::Gone
                                                  : detail::ReadOutcome::Failed;
            }
            if (got == 1) {
                into.push_back(first);
                read_waiting(into);
                return detail::ReadOutcome::Bytes;
            }
            // A driver that completes an untimed read with nothing: pace the retry.
            if (WaitForSingleObject(h_.stop, k_empty_read_pause_ms) != WAIT_TIMEOUT) {
                return detail::ReadOutcome::Woken;
            }
        }
    }

    void wake() override { SetEvent(h_.stop); }

    int32_t write(const uint8_t *bytes, int32_t count, uint32_t timeout_ms) override {
        Event done_event;
        if (done_event.get() == nullptr) {
            return -1;
        }
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        int32_t done = 0;
        while (done < count) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                return -1;
            }
            OVERLAPPED ov{};
            ov.hEvent = done_event.get();
            DWORD written = 0;
            DWORD error = 0;
            const BOOL started =
                WriteFile(h_.port, bytes + done, static_cast<DWORD>(count - done), nullptr, &ov);
            const DWORD wait_ms =
                static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
            // Nothing written without an error would repeat forever.
            if (finish(h_.port, h_.stop, ov, started, written, error, wait_ms) != Io::done ||
                written == 0) {
                return -1;
            }
            done += static_cast<int32_t>(written);
        }
        return count;
    }

    LineErrors line_errors() const override {
        const std::lock_guard lock(errors_mutex_);
        return errors_;
    }

    void set_baud_rate(const PortSettings &settings) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_.port, &dcb)) {
            throw_setup_error(settings.port_name);
        }
        apply_settings(dcb, settings);
        set_comm_state(h_.port, dcb, settings.port_name);
    }

private:
    // Appends what is waiting after the first byte; a failure here shows at the next read.
    // The line errors that ClearCommError reports (and clears) are counted, not dropped.
    void read_waiting(std::vector<uint8_t> &into) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(h_.port, &errors, &status)) {
            return;
        }
        count_line_errors(errors);
        if (status.cbInQue == 0) {
            return;
        }
        const size_t before = into.size();
        into.resize(before + status.cbInQue);
        OVERLAPPED ov{};
        ov.hEvent = read_event_.get();
        DWORD got = 0;
        DWORD error = 0;
        const Io io = finish(h_.port, h_.stop, ov,
                             ReadFile(h_.port, into.data() + before, status.cbInQue, nullptr, &ov),
                             got, error);
        into.resize(before + (io == Io::done ? got : 0));
    }

    void count_line_errors(DWORD errors) {
        const std::lock_guard lock(errors_mutex_);
        errors_.framing += (errors & CE_FRAME) != 0 ? 1 : 0;
        errors_.overrun += (errors & (CE_OVERRUN | CE_RXOVER)) != 0 ? 1 : 0;
        errors_.parity += (errors & CE_RXPARITY) != 0 ? 1 : 0;
    }

    static constexpr DWORD k_empty_read_pause_ms = 10;

    Handles h_;
    Event read_event_; // used by the monitor thread only
    mutable std::mutex errors_mutex_;
    LineErrors errors_;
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

bool device_gone(uint32_t error_code) {
    switch (error_code) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    // What a USB adapter's driver gives for the open handle of a device that was pulled out.
    case ERROR_ACCESS_DENIED:
    // The far end of a virtual port went away (as wine reports a hung-up pseudo-terminal).
    case ERROR_BROKEN_PIPE:
        return true;
    default:
        return false;
    }
}

ErrorKind open_error_kind(uint32_t error_code) {
    switch (error_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DEV_NOT_EXIST:
        return ErrorKind::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return ErrorKind::Busy;
    default:
        return ErrorKind::Other;
    }
}

std::unique_ptr<Device> open_device(const PortSettings &settings) {
    if (settings.port_name.empty()) {
        throw std::invalid_argument("No serial port name was configured.");
    }
    DCB check{};
    apply_settings(check, settings); // refuse bad settings before the device is touched
    Handles h;
    try {
        acquire_into(h, settings);
        return std::make_unique<WinDevice>(h);
    } catch (...) {
        release(h);
        throw;
    }
}

std::string refused_settings(const DCB &wanted, const DCB &got) {
    // Only what the line's framing depends on: drivers report the modem-control lines as they
    // drive them, which need not be as asked.
    const struct {
        const char *name;
        bool refused;
    } parts[] = {
        {"baud rate", wanted.BaudRate != got.BaudRate},
        {"data bits", wanted.ByteSize != got.ByteSize},
        {"parity", wanted.Parity != got.Parity},
        {"stop bits", wanted.StopBits != got.StopBits},
        {"flow control", wanted.fOutxCtsFlow != got.fOutxCtsFlow || wanted.fOutX != got.fOutX ||
                             wanted.fInX != got.fInX},
    };
    std::string refused;
    for (const auto &part : parts) {
        if (part.refused) {
            refused += (refused.empty() ? "" : ", ") + std::string(part.name);
        }
    }
    return refused;
}

} // namespace detail
} // namespace serial
