#include "serial_port.hpp"

#include <cctype>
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

CSerialPort::CSerialPort() : impl_(detail::make_platform_port()) {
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

int32_t CSerialPort::write(const void *data, int32_t count) {
    return impl_->write(data, count);
}

int32_t CSerialPort::read_all(std::vector<uint8_t> &buffer) {
    return impl_->read_all(buffer);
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
