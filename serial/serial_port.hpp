// Our serial port kit: port enumeration and an event-driven port object with a monitor thread.
// Errors are reported as exceptions of the standard family (std::runtime_error and kin).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sigslot.hpp"

namespace serial {

struct SerialPortInfo {
    std::string port_name;   // what configure() takes, e.g. /dev/ttyUSB0 or COM3
    std::string description; // human-readable, only printed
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

#ifndef _WIN32
// The Linux listing behind available_ports(), read from sysfs without opening any port: the ttys
// under sysfs_root/class/tty that have a hardware device, named dev_root/NAME, sorted by name in
// natural order (ttyS2 before ttyS10). An unreadable or missing tree gives an empty list.
std::vector<SerialPortInfo> enumerate_ports(const std::string &sysfs_root,
                                            const std::string &dev_root);
#endif

// Platform implementation behind CSerialPort, with the same contract per operation: owns the
// device and the monitor thread and raises its two notifications on that thread.
class CSerialPortBase {
public:
    virtual ~CSerialPortBase() = default;
    virtual void configure(const PortSettings &settings) = 0;
    virtual bool open() = 0;
    virtual bool is_open() const = 0;
    virtual void close() = 0;
    virtual int32_t write(const void *data, int32_t count) = 0;
    virtual int32_t read_all(std::vector<uint8_t> &buffer) = 0;

    sigslot::signal0<> read_ready; // at least notify-threshold bytes are waiting
    sigslot::signal0<> error;      // the wait failed or the device went away; the monitor ends
};

// The port object that applications hold. Its read_ready and error notifications are raised on
// the monitor thread of the open port, threshold one byte; no notification of an earlier open is
// delivered once open() or close() (on another thread) has returned. Handlers must not throw and
// must not destroy the port or reopen it.
class CSerialPort : public sigslot::has_slots<> {
public:
    CSerialPort();
    // Closes the port if it is open and waits for its monitor thread.
    ~CSerialPort() override;

    // Always allowed; the settings apply at the next open. The read-buffer size is kept but not
    // needed: read_all sizes its buffer to what is waiting.
    void configure(const std::string &port_name, int32_t baud_rate, int32_t parity,
                   int32_t data_bits, int32_t stop_bits, int32_t flow_control,
                   int64_t read_buffer_size);
    // Closes whatever is open, then opens the configured port for this process alone and starts
    // its monitor; true. Throws std::runtime_error when the device cannot be opened, with a text
    // that says what the user can do, and std::invalid_argument for settings it cannot apply.
    bool open();
    // True from a successful open until the next close, also after the device went away.
    bool is_open() const;
    // Closing a closed port does nothing. On another thread than the monitor it wakes and joins
    // the monitor, then releases the device. On the monitor thread (from a handler) it marks the
    // port closed and returns; the thread ends after the handler and the device is released by
    // the next open, close or the destructor. Must not overlap a write on a third thread.
    void close();
    // Blocks until all bytes were passed to the device; count, or -1 on failure, when the port
    // is closed or when it is closed meanwhile. May overlap read_all on the monitor thread.
    int32_t write(const void *data, int32_t count);
    // Replaces buffer's contents with every byte waiting now; the count read, 0 when nothing
    // waits, -1 on failure or when closed. A failure because the device went away ends the
    // monitor with an error notification.
    int32_t read_all(std::vector<uint8_t> &buffer);

    sigslot::signal0<> read_ready;
    sigslot::signal0<> error;

private:
    void forward_read_ready();
    void forward_error();
    std::unique_ptr<CSerialPortBase> impl_;
};

} // namespace serial
