// Our serial port kit: port enumeration and an event-driven port object with a monitor thread.
// Errors are reported as exceptions of the standard family: PortError (a std::runtime_error) for
// device problems, std::invalid_argument for settings no port can take.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sigslot.hpp"

namespace serial {

// What went wrong with a device, so that callers decide without reading the text.
enum class ErrorKind { Missing, Permission, Busy, NotSerial, Unplugged, Other };

// A device problem; what() is the text for the user, unchanged.
class PortError : public std::runtime_error {
public:
    PortError(ErrorKind kind, const std::string &what);
    ErrorKind kind() const noexcept;

private:
    ErrorKind kind_;
};

// The device kept other settings than those asked for, typically a rate its UART cannot do; the
// port stays open at what it kept. Kind Other.
class SettingsRefused : public PortError {
public:
    explicit SettingsRefused(const std::string &what);
};

struct SerialPortInfo {
    std::string port_name;   // what configure() takes, e.g. /dev/ttyUSB0 or COM3
    std::string description; // human-readable, only printed; control characters replaced
    // USB adapters: 4 lower-case hex digits each; empty when unknown.
    std::string vid{};
    std::string pid{};
    std::string serial_number{}; // the USB serial string where known, sanitised like description
    bool simulated = false;      // a writer kvat-sim published (sim_ports.hpp), not a device
};

// What the UART reported about received bytes since the port was opened: bytes without their
// stop bit (framing errors, typically a wrong rate or noise), bytes lost because they came
// faster than they were taken (overruns) and parity errors. Linux counts bytes (where the driver
// keeps counts: UARTs, most USB adapters, no pseudo-terminal), Windows the reads they were
// reported for; zero where nothing is counted.
struct LineErrors {
    uint32_t framing = 0;
    uint32_t overrun = 0;
    uint32_t parity = 0;
};

enum Parity : int32_t { ParityNone = 0, ParityOdd = 1, ParityEven = 2 };
enum StopBits : int32_t { StopOne = 0, StopOneAndHalf = 1, StopTwo = 2 };
enum FlowControl : int32_t { FlowNone = 0, FlowHardware = 1, FlowSoftware = 2 };

struct PortSettings {
    std::string port_name;
    int32_t baud_rate = 9600;
    int32_t parity = ParityNone;
    int32_t data_bits = 8;
    int32_t stop_bits = StopOne;
    int32_t flow_control = FlowNone;
    int64_t read_buffer_size = 512;
};

// Lists the machine's serial ports without opening any of them. Tests and the simulator demo
// replace the list process-wide with set_port_lister(); an empty function restores the default.
std::vector<SerialPortInfo> available_ports();
void set_port_lister(std::function<std::vector<SerialPortInfo>()> lister);
// With a folder set, available_ports() lists the simulated writers published there behind the
// machine's own ports (POSIX only); empty, the default, lists none.
void set_sim_port_folder(std::string folder);

#ifndef _WIN32
// The Linux listing behind available_ports(), read from sysfs without opening any port: the ttys
// under sysfs_root/class/tty that have a hardware device, named dev_root/NAME, sorted by name in
// natural order (ttyS2 before ttyS10). An unreadable or missing tree gives an empty list.
std::vector<SerialPortInfo> enumerate_ports(const std::string &sysfs_root,
                                            const std::string &dev_root);
#endif

// How long count bytes may take to leave a port with these settings: their time on the wire
// (start, data, parity and stop bits at the baud rate) plus a margin for the adapter.
uint32_t write_time_bound(const PortSettings &settings, int32_t count);

// Text from a device (USB strings, friendly names) made safe to print: control characters and
// bytes that are not UTF-8 become '?', so no escape sequence or line break reaches a console.
std::string printable(const std::string &text);

class CSerialPortBase;

// The port object that applications hold. Its monitor thread reads what arrives and raises
// read_ready (threshold one byte) and, when the device fails, error; no notification of an
// earlier open is delivered once open() or close() (on another thread) has returned. Handlers
// must not throw and must not destroy the port or reopen it.
class CSerialPort : public sigslot::has_slots<> {
public:
    CSerialPort();
    // Closes the port if it is open and waits for its monitor thread.
    ~CSerialPort() override;

    // Always allowed; the settings apply at the next open. The read-buffer size is kept but not
    // needed: read_all hands out whatever has arrived.
    void configure(const std::string &port_name, int32_t baud_rate, int32_t parity,
                   int32_t data_bits, int32_t stop_bits, int32_t flow_control,
                   int64_t read_buffer_size);
    // Closes whatever is open, then opens the configured port for this process alone (flock and
    // TIOCEXCL on POSIX) and starts its monitor; true. Throws PortError when the device cannot
    // be opened or refuses a setting, with a text that says what the user can do, and
    // std::invalid_argument for settings no port can take.
    bool open();
    // True from a successful open until the next close, also after the device went away.
    bool is_open() const;
    // Closing a closed port does nothing. Wakes the monitor and a waiting write; on another
    // thread than the monitor it also joins the monitor. The device, its lock and its exclusive
    // hold are released as soon as neither the monitor nor a write uses it any more, so also
    // when close runs from a handler on the monitor thread.
    void close();
    // Bounded write: count once all bytes were passed to the device within timeout_ms; -1 when
    // they were not, on failure, when the port is closed or when it is closed meanwhile. May
    // overlap the monitor's reading.
    int32_t write(const void *data, int32_t count, uint32_t timeout_ms);
    // The same, bounded by write_time_bound() at the open port's settings.
    int32_t write(const void *data, int32_t count);
    // Replaces buffer's contents with every byte received and not yet taken; the count, 0 when
    // there is none, -1 when the port is closed. The buffer's storage is kept for later reads.
    int32_t read_all(std::vector<uint8_t> &buffer);
    // Changes the rate of the open port in place. Throws SettingsRefused when the device keeps
    // another rate, PortError when the port is closed or fails, std::invalid_argument for a rate
    // no port of this system can take.
    void set_baud_rate(int32_t baud_rate);
    // Why the monitor of this open ended: Unplugged when the device went away, Other when it
    // failed otherwise or has not failed.
    ErrorKind failure() const;
    // Of the latest open, also once it was closed.
    LineErrors line_errors() const;

    sigslot::signal0<> read_ready;
    sigslot::signal0<> error;

private:
    void forward_read_ready();
    void forward_error();
    std::unique_ptr<CSerialPortBase> impl_;
};

} // namespace serial
