#include "serial_port.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "serial_platform.hpp"

namespace serial {
namespace {

struct Lister {
    std::mutex mutex;
    std::function<std::vector<SerialPortInfo>()> function;
};

// A function-local static, so that a lister set by a static constructor is not lost to the
// order in which translation units are initialised.
Lister &lister() {
    static Lister instance;
    return instance;
}

} // namespace

std::vector<SerialPortInfo> available_ports() {
    std::function<std::vector<SerialPortInfo>()> function;
    {
        std::lock_guard guard(lister().mutex);
        function = lister().function;
    }
    return function ? function() : detail::platform_ports();
}

void set_port_lister(std::function<std::vector<SerialPortInfo>()> function) {
    std::lock_guard guard(lister().mutex);
    lister().function = std::move(function);
}

PortError::PortError(ErrorKind kind, const std::string &what)
    : std::runtime_error(what), kind_(kind) {}

ErrorKind PortError::kind() const noexcept {
    return kind_;
}

SettingsRefused::SettingsRefused(const std::string &what) : PortError(ErrorKind::Other, what) {}

uint32_t write_time_bound(const PortSettings &settings, int32_t count) {
    constexpr uint64_t k_margin_ms = 1000; // USB adapters and drivers add their own delays
    const uint64_t bits_per_byte = 1 + static_cast<uint64_t>(std::max(settings.data_bits, 5)) +
                                   (settings.parity != ParityNone ? 1 : 0) +
                                   (settings.stop_bits == StopOne ? 1 : 2);
    const uint64_t baud = static_cast<uint64_t>(std::max(settings.baud_rate, 1));
    const uint64_t bits = bits_per_byte * static_cast<uint64_t>(std::max(count, 0));
    const uint64_t wire_ms = (bits * 1000 + baud - 1) / baud;
    return static_cast<uint32_t>(std::min<uint64_t>(wire_ms + k_margin_ms, UINT32_MAX));
}

namespace {

// Length of the UTF-8 sequence at text[i] and its code point; 0 when it is not valid UTF-8.
size_t utf8_sequence(const std::string &text, size_t i, uint32_t &code_point) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = i + 1; k < i + length; ++k) {
        if ((byte(k) & 0xC0u) != 0x80u) {
            return 0;
        }
        code_point = (code_point << 6) | (byte(k) & 0x3Fu);
    }
    const bool overlong =
        (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF) {
        return 0;
    }
    return length;
}

bool is_control(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

} // namespace

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, i, code_point);
        if (length == 0 || is_control(code_point)) {
            out += '?';
            i += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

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
        if (on_monitor()) {
            throw std::logic_error("A serial port cannot be reopened from its own notification.");
        }
        settings = settings_;
    }
    // Ends the monitor of an earlier open, so none of its notifications can follow.
    close();

    std::shared_ptr<detail::Device> device = detail::open_device(settings);
    std::lock_guard guard(mutex_);
    ++generation_;
    received_.clear();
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
    lock.unlock();
    if (monitor.joinable()) {
        monitor.join();
    }
}

int32_t CSerialPortBase::write(const void *data, int32_t count, uint32_t timeout_ms) {
    if (count < 0 || (count > 0 && data == nullptr)) {
        return -1;
    }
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
    if (device_ == device) {
        open_settings_.baud_rate = baud_rate;
    }
}

ErrorKind CSerialPortBase::failure() const {
    std::lock_guard guard(mutex_);
    return failure_;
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
        failure_ = kind;
    }
    error.emit();
}

void CSerialPortBase::monitor(uint64_t generation, std::shared_ptr<detail::Device> device) {
    std::vector<uint8_t> batch;
    for (;;) {
        const detail::ReadOutcome outcome = device->read(batch);
        if (outcome == detail::ReadOutcome::Woken) {
            break;
        }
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
    if (monitor_id_ == std::this_thread::get_id()) {
        monitor_id_ = {};
    }
}

CSerialPort::CSerialPort() : impl_(std::make_unique<CSerialPortBase>()) {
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

void CSerialPort::forward_read_ready() {
    read_ready.emit();
}

void CSerialPort::forward_error() {
    error.emit();
}

namespace detail {

bool natural_less(const std::string &a, const std::string &b) {
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t i_end = i;
            size_t j_end = j;
            while (i_end < a.size() && digit(a[i_end])) {
                ++i_end;
            }
            while (j_end < b.size() && digit(b[j_end])) {
                ++j_end;
            }
            // Compare the runs without leading zeros: first by length, then digit by digit.
            size_t i_lead = i;
            size_t j_lead = j;
            while (i_lead + 1 < i_end && a[i_lead] == '0') {
                ++i_lead;
            }
            while (j_lead + 1 < j_end && b[j_lead] == '0') {
                ++j_lead;
            }
            if (i_end - i_lead != j_end - j_lead) {
                return i_end - i_lead < j_end - j_lead;
            }
            const int order = a.compare(i_lead, i_end - i_lead, b, j_lead, j_end - j_lead);
            if (order != 0) {
                return order < 0;
            }
            i = i_end;
            j = j_end;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    return a < b;
}

} // namespace detail

} // namespace serial
