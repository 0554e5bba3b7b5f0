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

// Platform implementation behind CSerialPort: owns the descriptor and the monitor thread and
// raises its two notifications on that thread.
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
    sigslot::signal0<> error;      // the wait for port events failed; the monitor then ends
};

// The port object that applications hold. Its read_ready and error notifications are raised on
// the monitor thread of the open port, threshold one byte.
class CSerialPort : public sigslot::has_slots<> {
public:
    CSerialPort();
    ~CSerialPort() override;

    void configure(const std::string &port_name, int32_t baud_rate, int32_t parity,
                   int32_t data_bits, int32_t stop_bits, int32_t flow_control,
                   int64_t read_buffer_size);
    // Throws when the port cannot be opened, with a text that says what the user can do.
    bool open();
    bool is_open() const;
    // Closing a closed port does nothing. May run on the monitor thread (from the error
    // handler): then it marks the port closed and returns without waiting for the thread.
    void close();
    // Blocks until the bytes were passed to the device; the count written or -1.
    int32_t write(const void *data, int32_t count);
    // Replaces buffer's contents with every byte waiting now; the count read, 0 or -1.
    int32_t read_all(std::vector<uint8_t> &buffer);

    sigslot::signal0<> read_ready;
    sigslot::signal0<> error;

private:
    void forward_read_ready();
    void forward_error();
    std::unique_ptr<CSerialPortBase> impl_;
};

} // namespace serial
