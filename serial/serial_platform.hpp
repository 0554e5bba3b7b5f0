// The split between the kit's portable part and its platform backends. The portable part owns the
// port's lifecycle (settings, open and close, the monitor thread, the received bytes and the
// notifications); a backend only acquires and releases a device and moves bytes through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial_port.hpp"

namespace serial::detail {

enum class ReadOutcome {
    Bytes,  // bytes were appended
    Woken,  // wake() was called
    Gone,   // the device went away (unplugged, hung up)
    Failed, // any other failure of the wait or the read
};

// One open device and everything its opening took; the destructor releases all of it. The
// portable part shares one Device between the monitor thread (read), writers (write) and the
// owner (wake, set_baud_rate), and destroys it once the last of them lets go.
class Device {
public:
    virtual ~Device() = default;
    // On the monitor thread: blocks until bytes arrive, wake() is called or the device fails,
    // and appends every byte waiting then to into.
    virtual ReadOutcome read(std::vector<uint8_t> &into) = 0;
    // Makes the running read and every later read and write return at once; it lasts.
    virtual void wake() = 0;
    // All count bytes within timeout_ms, else -1; also -1 once woken.
    virtual int32_t write(const uint8_t *bytes, int32_t count, uint32_t timeout_ms) = 0;
    // Applies settings.baud_rate in place; throws PortError or std::invalid_argument.
    virtual void set_baud_rate(const PortSettings &settings) = 0;
    // Safe from any thread.
    virtual LineErrors line_errors() const { return {}; }
};

// Opens and sets up the device that settings name, for this process alone. Throws PortError
// or std::invalid_argument (bad settings are refused before the device is touched).
std::unique_ptr<Device> open_device(const PortSettings &settings);

// The machine's ports as available_ports() reports them when no lister is set.
std::vector<SerialPortInfo> platform_ports();

// Orders port names with the numbers inside them compared by value: ttyS2 before ttyS10,
// COM2 before COM10.
bool natural_less(const std::string &a, const std::string &b);

} // namespace serial::detail

namespace serial {

// The port's lifecycle behind CSerialPort, the same on every platform: one monitor thread per
// open reads through the Device and raises the two notifications.
class CSerialPortBase {
public:
    CSerialPortBase() = default;
    CSerialPortBase(const CSerialPortBase &) = delete;
    CSerialPortBase &operator=(const CSerialPortBase &) = delete;
    // Must not run on the monitor thread (from one of the port's own notifications).
    ~CSerialPortBase();

    void configure(const PortSettings &settings);
    bool open();
    bool is_open() const;
    void close();
    int32_t write(const void *data, int32_t count, uint32_t timeout_ms);
    int32_t write(const void *data, int32_t count);
    int32_t read_all(std::vector<uint8_t> &buffer);
    void set_baud_rate(int32_t baud_rate);
    ErrorKind failure() const;
    LineErrors line_errors() const;

    sigslot::signal0<> read_ready;
    sigslot::signal0<> error;

private:
    bool on_monitor() const;
    std::shared_ptr<detail::Device> open_device_or_null() const;
    void monitor(uint64_t generation, std::shared_ptr<detail::Device> device);
    // Hands a batch to read_all; false when this open has ended meanwhile.
    bool deliver(uint64_t generation, std::vector<uint8_t> &batch);
    void raise_error(uint64_t generation, ErrorKind kind);

    mutable std::mutex mutex_;
    PortSettings settings_;      // for the next open
    PortSettings open_settings_; // of the open port, with its current rate
    bool open_ = false;
    uint64_t generation_ = 0; // of the latest open; notifications of older ones are dropped
    std::shared_ptr<detail::Device> device_;
    std::vector<uint8_t> received_; // read by the monitor, not yet taken by read_all
    ErrorKind failure_ = ErrorKind::Other;
    LineErrors closed_errors_; // of the latest open once it was closed
    std::thread monitor_;
    std::thread::id monitor_id_;
};

} // namespace serial
