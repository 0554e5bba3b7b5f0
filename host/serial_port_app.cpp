#include "serial_port_app.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "benchmark.h"
#include "log.h"

SerialPortApp host_app;

namespace {

constexpr int32_t k_baud_rate = 9600;
constexpr int32_t k_parity_none = 0;
constexpr int32_t k_data_bits = 8;
constexpr int32_t k_stop_one = 0;
constexpr int32_t k_flow_none = 0;
constexpr int64_t k_read_buffer_size = 512;
constexpr std::chrono::milliseconds k_open_settle{50};

void print_exception(const std::exception &e) {
    std::fputs(e.what(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

SerialPortApp::SerialPortApp() {
    m_port.read_ready.connect(this, &SerialPortApp::on_read_ready);
    m_port.error.connect(this, &SerialPortApp::close_port);
}

SerialPortApp::~SerialPortApp() {
    close_port();
}

int32_t SerialPortApp::run(bool encrypt, at_write_fn write_fn, at_event_fn event_fn) {
    const std::vector<serial::SerialPortInfo> m_SerialPortInfo = serial::available_ports();
    log_printf("%sThe serial port is as follows:\r\n", log_tags[LOG_INFO]);
    for (const auto &entry : m_SerialPortInfo) {
        log_printf("%s[Port:%s]:%s\r\n", log_tags[LOG_INFO], entry.port_name.c_str(),
                   entry.description.c_str());
        if (!open_port(entry.port_name, k_baud_rate, k_parity_none, k_data_bits, k_stop_one)) {
            log_printf("%sUnable to connect to port:%s\r\n", log_tags[LOG_ERROR],
                       entry.port_name.c_str());
            continue;
        }
        log_printf("%s>>>benchmark...\r\n", log_tags[LOG_INFO]);
        if (run_benchmark(&m_context, encrypt, write_fn, event_fn)) {
            log_printf("%s>>>All passed...\r\n", log_tags[LOG_DEBUG]);
        } else {
            log_printf("%s%s benchmark failed...\r\n", log_tags[LOG_ERROR],
                       entry.port_name.c_str());
        }
    }
    return 0;
}

bool SerialPortApp::open_port(std::string port_name, int32_t baud_rate, int32_t parity,
                              int32_t data_bits, int32_t stop_bits) {
    try {
        close_port();
        m_engine_ready.store(false, std::memory_order_release);
        m_port.configure(port_name, baud_rate, parity, data_bits, stop_bits, k_flow_none,
                         k_read_buffer_size);
        (void)m_port.open();
        m_opened_at = std::chrono::steady_clock::now();
        return m_port.is_open();
    } catch (const std::exception &e) {
        print_exception(e);
        return false;
    }
}

void SerialPortApp::close_port() {
    try {
        // Also after the error handler closed it: this joins that open's monitor.
        m_port.close();
    } catch (const std::exception &e) {
        print_exception(e);
    }
}

void SerialPortApp::on_read_ready() {
    try {
        std::vector<uint8_t> m_curRead;
        const std::lock_guard gate(m_rx_gate);
        const int32_t n = m_port.read_all(m_curRead);
        if (n > 0 && m_engine_ready.load(std::memory_order_acquire)) {
            at_input(&m_context, m_curRead.data(), static_cast<uint32_t>(n));
        }
    } catch (const std::exception &e) {
        std::printf("AT commander port exception: %s", e.what());
        std::fflush(stdout);
    }
}

bool SerialPortApp::write(const uint8_t *bytes, int32_t count) {
    return write(bytes, count, std::nullopt);
}

bool SerialPortApp::write(const uint8_t *bytes, int32_t count, std::optional<uint32_t> timeout_ms) {
    if (!m_port.is_open()) {
        return false;
    }
    // The engine writes only after at_init, so from here on the context may take bytes.
    if (!m_engine_ready.load(std::memory_order_acquire)) {
        start_receiving();
    }
    const int32_t written =
        timeout_ms ? m_port.write(bytes, count, *timeout_ms) : m_port.write(bytes, count);
    return written == count;
}

void SerialPortApp::start_receiving() {
    // A device that talks at open does so within moments; what it said is no reply.
    std::this_thread::sleep_until(m_opened_at + k_open_settle);
    const std::lock_guard gate(m_rx_gate);
    try {
        std::vector<uint8_t> stale;
        (void)m_port.read_all(stale);
    } catch (const std::exception &) {
        // Nothing is discarded then; the request still goes out.
    }
    m_engine_ready.store(true, std::memory_order_release);
}

bool serial_write(const at_frame *frame, uint32_t timeout) {
    // Bounded by the engine's time-out, so a wedged adapter fails the step instead of holding it.
    return host_app.write(reinterpret_cast<const uint8_t *>(frame),
                          static_cast<int32_t>(frame->length), timeout);
}
