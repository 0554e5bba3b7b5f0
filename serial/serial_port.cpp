/*
 * Runs an open port with one monitor thread that blocks in the device's read, queues the bytes
 * under a mutex and raises notifications, while callers write and take bytes from other threads.
 * The mutex guards the fields but is released around device reads, writes and rate changes, around
 * signals and around the join. A generation number, increased by each successful open, ties a
 * monitor to the open it belongs to. CSerialPort is a thin shell that forwards calls and signals.
 */
#include "serial_port.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "serial_platform.hpp"

namespace serial {

PortError::PortError(ErrorKind kind, const std::string &what)
    : std::runtime_error(what), kind_(kind) {}

ErrorKind PortError::kind() const noexcept {
    return kind_;
}

SettingsRefused::SettingsRefused(const std::string &what) : PortError(ErrorKind::Other, what) {}

CSerialPortBase::~CSerialPortBase() {
    close();
}

void CSerialPortBase::configure(const PortSettings &settings) {
    std::lock_guard guard(mutex_);
    settings_ = settings;
}

bool CSerialPortBase::open() {
    PortSettings settings;
    {
        std::lock_guard guard(mutex_);
        // Checked before the close below: on the monitor thread close returns without joining, and
        // assigning a new thread to a monitor_ that is still joinable would terminate the process.
        if (on_monitor()) {
            throw std::logic_error("A serial port cannot be reopened from its own notification.");
        }
        settings = settings_;
    }
    // Ends the monitor of an earlier open, so none of its notifications can follow.
    close();

    // Runs without the lock. If it throws, the earlier open has already been closed and the port
    // stays closed.
    std::shared_ptr<detail::Device> device = detail::open_device(settings);
    std::lock_guard guard(mutex_);
    ++generation_;
    received_.clear();
    closed_errors_ = {};
    failure_ = ErrorKind::Other;
    // Started under the lock: the new monitor raises nothing before the fields below are set.
    // A failure to start it drops the device, which releases it.
    monitor_ = std::thread(&CSerialPortBase::monitor, this, generation_, device);
    monitor_id_ = monitor_.get_id();
    device_ = std::move(device);
    open_settings_ = settings;
    open_ = true;
    return true;
}

bool CSerialPortBase::is_open() const {
    std::lock_guard guard(mutex_);
    return open_;
}

void CSerialPortBase::close() {
    std::unique_lock lock(mutex_);
    if (open_) {
        open_ = false;
        // Saved while the device is still at hand, so line_errors can answer after the close.
        closed_errors_ = device_->line_errors();
        device_->wake();
        // The monitor and any write hold their own share; the last one releases the device.
        device_.reset();
        received_.clear();
    }
    if (on_monitor()) {
        // The monitor cannot join itself: it ends after the handler returns, and the next open,
        // close or the destructor joins it.
        return;
    }
    std::thread monitor = std::move(monitor_);
    monitor_id_ = {};
    // The monitor takes mutex_ in deliver, in raise_error and before it ends, so joining it with
    // the lock held would deadlock.
    lock.unlock();
    if (monitor.joinable()) {
        monitor.join();
    }
}

int32_t CSerialPortBase::write(const void *data, int32_t count, uint32_t timeout_ms) {
    if (count < 0 || (count > 0 && data == nullptr)) {
        return -1;
    }
    // The shared pointer keeps the device alive during the write without holding mutex_, so a
    // close on another thread can get in and wake it.
    const std::shared_ptr<detail::Device> device = open_device_or_null();
    if (!device) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    return device->write(static_cast<const uint8_t *>(data), count, timeout_ms);
}

int32_t CSerialPortBase::write(const void *data, int32_t count) {
    uint32_t bound = 0;
    {
        // The write called below locks mutex_ again, and the mutex is not recursive, so the bound
        // is worked out in a scope of its own.
        std::lock_guard guard(mutex_);
        bound = write_time_bound(open_settings_, count);
    }
    return write(data, count, bound);
}

int32_t CSerialPortBase::read_all(std::vector<uint8_t> &buffer) {
    buffer.clear();
    std::lock_guard guard(mutex_);
    if (!open_) {
        return -1;
    }
    // The buffer was just cleared, so received_ ends up empty but with the caller's old storage,
    // which later batches can reuse.
    buffer.swap(received_);
    return static_cast<int32_t>(buffer.size());
}

void CSerialPortBase::set_baud_rate(int32_t baud_rate) {
    PortSettings settings;
    std::shared_ptr<detail::Device> device;
    {
        std::lock_guard guard(mutex_);
        if (!open_) {
            throw PortError(ErrorKind::Other,
                            "Serial port " + settings_.port_name + " is not open.");
        }
        settings = open_settings_;
        device = device_;
    }
    settings.baud_rate = baud_rate;
    device->set_baud_rate(settings);
    std::lock_guard guard(mutex_);
    // The port may have been closed or reopened during the unlocked call, so the rate is stored
    // only if the same device is still the open one. When the call throws, the stored rate stays
    // as it was.
    if (device_ == device) {
        open_settings_.baud_rate = baud_rate;
    }
}

ErrorKind CSerialPortBase::failure() const {
    std::lock_guard guard(mutex_);
    return failure_;
}

LineErrors CSerialPortBase::line_errors() const {
    std::lock_guard guard(mutex_);
    return device_ ? device_->line_errors() : closed_errors_;
}

bool CSerialPortBase::on_monitor() const {
    return std::this_thread::get_id() == monitor_id_;
}

std::shared_ptr<detail::Device> CSerialPortBase::open_device_or_null() const {
    std::lock_guard guard(mutex_);
    return open_ ? device_ : nullptr;
}

bool CSerialPortBase::deliver(uint64_t generation, std::vector<uint8_t> &batch) {
    std::lock_guard guard(mutex_);
    // Bytes that arrive while the port is being closed are dropped; false makes the monitor stop.
    if (!open_ || generation_ != generation) {
        return false;
    }
    if (received_.empty()) {
        // The usual case: the handler took the last batch, so no byte is copied here.
        received_.swap(batch);
    } else {
        received_.insert(received_.end(), batch.begin(), batch.end());
    }
    batch.clear();
    return true;
}

void CSerialPortBase::raise_error(uint64_t generation, ErrorKind kind) {
    {
        std::lock_guard guard(mutex_);
        if (!open_ || generation_ != generation) {
            return;
        }
        // Stored before the signal, so a handler of error can already ask failure() for the
        // reason.
        failure_ = kind;
    }
    // Emitted without the lock, because a handler may call methods of the port that take mutex_.
    error.emit();
}

void CSerialPortBase::monitor(uint64_t generation, std::shared_ptr<detail::Device> device) {
    std::vector<uint8_t> batch;
    for (;;) {
        const detail::ReadOutcome outcome = device->read(batch);
        // The wake comes from close, so the thread ends without raising error.
        if (outcome == detail::ReadOutcome::Woken) {
            break;
        }
        // A failure ends the monitor but leaves open_ set; the port keeps its share of the device
        // until the next close.
        if (outcome != detail::ReadOutcome::Bytes) {
            raise_error(generation, outcome == detail::ReadOutcome::Gone ? ErrorKind::Unplugged
                                                                         : ErrorKind::Other);
            break;
        }
        if (!deliver(generation, batch)) {
            break;
        }
        read_ready.emit();
    }
    // Dropped before the thread ends, so a close from a handler releases the device now.
    device.reset();
    std::lock_guard guard(mutex_);
    // Leaves the id alone if close has already cleared it.
    if (monitor_id_ == std::this_thread::get_id()) {
        monitor_id_ = {};
    }
}

CSerialPort::CSerialPort() : impl_(std::make_unique<CSerialPortBase>()) {
    // Applications connect to this object's own signals; the two relays pass the implementation's
    // signals on, still on the monitor thread.
    impl_->read_ready.connect(this, &CSerialPort::forward_read_ready);
    impl_->error.connect(this, &CSerialPort::forward_error);
}

// The implementation goes first: it ends the monitor thread, which may be raising this object's
// notifications, before they and the base are torn down.
CSerialPort::~CSerialPort() {
    impl_.reset();
}

void CSerialPort::configure(const std::string &port_name, int32_t baud_rate, int32_t parity,
                            int32_t data_bits, int32_t stop_bits, int32_t flow_control,
                            int64_t read_buffer_size) {
    PortSettings settings;
    settings.port_name = port_name;
    settings.baud_rate = baud_rate;
    settings.parity = parity;
    settings.data_bits = data_bits;
    settings.stop_bits = stop_bits;
    settings.flow_control = flow_control;
    settings.read_buffer_size = read_buffer_size;
    impl_->configure(settings);
}

bool CSerialPort::open() {
    return impl_->open();
}

bool CSerialPort::is_open() const {
    return impl_->is_open();
}

void CSerialPort::close() {
    impl_->close();
}

int32_t CSerialPort::write(const void *data, int32_t count, uint32_t timeout_ms) {
    return impl_->write(data, count, timeout_ms);
}

int32_t CSerialPort::write(const void *data, int32_t count) {
    return impl_->write(data, count);
}

int32_t CSerialPort::read_all(std::vector<uint8_t> &buffer) {
    return impl_->read_all(buffer);
}

void CSerialPort::set_baud_rate(int32_t baud_rate) {
    impl_->set_baud_rate(baud_rate);
}

ErrorKind CSerialPort::failure() const {
    return impl_->failure();
}

LineErrors CSerialPort::line_errors() const {
    return impl_->line_errors();
}

void CSerialPort::forward_read_ready() {
    read_ready.emit();
}

void CSerialPort::forward_error() {
    error.emit();
}

} // namespace serial
