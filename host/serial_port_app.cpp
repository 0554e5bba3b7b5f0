/*
 * Takes the ports one after another through a single link and runs the benchmark on each that
 * opens. open_port and close_port turn exceptions into a printed line, so a port that fails costs
 * only its own turn. When the write callback is serial_write, the engine's frames come back
 * through the global host_app to its write method, which starts reception before it sends. Writing
 * therefore needs an open port and otherwise reports false.
 */
#include "serial_port_app.hpp"

#include <cstdio>
#include <exception>
#include <vector>

#include "benchmark.h"
#include "log.h"
#include "serial_port.hpp"

SerialPortApp host_app;

namespace {

constexpr int32_t k_baud_rate = 9600;
constexpr int32_t k_parity_none = 0;
constexpr int32_t k_data_bits = 8;
constexpr int32_t k_stop_one = 0;
constexpr int64_t k_read_buffer_size = 512;

// Flushed at once so that the message shows even when stdout is a pipe or file and the process
// ends abruptly.
void print_exception(const std::exception &e) {
    std::fputs(e.what(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

SerialPortApp::~SerialPortApp() {
    close_port();
}

// The list is taken once, so a port plugged in during the run is not visited. A failed open or
// benchmark is only logged and leaves the result at 0.
int32_t SerialPortApp::run(bool encrypt, at_write_fn write_fn, at_event_fn event_fn) {
    const std::vector<serial::SerialPortInfo> m_SerialPortInfo = serial::available_ports();
    log_printf("%sThe serial port is as follows:\r\n", log_tags[LOG_INFO]);
    for (const auto &entry : m_SerialPortInfo) {
        log_printf("%s[Port:%s]:%s\r\n", log_tags[LOG_INFO], entry.port_name.c_str(),
                   entry.description.c_str());
        // This also closes the port of the previous turn. The last port stays open after the loop,
        // until close_port or the destructor runs.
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
        serial::PortSettings settings;
        settings.port_name = std::move(port_name);
        settings.baud_rate = baud_rate;
        settings.parity = parity;
        settings.data_bits = data_bits;
        settings.stop_bits = stop_bits;
        settings.flow_control = serial::FlowNone;
        settings.read_buffer_size = k_read_buffer_size;
        m_port.open(settings);
        // Asked again after the open because the port may already have failed by now, which closes
        // it.
        return m_port.is_open();
    } catch (const std::exception &e) {
        print_exception(e);
        return false;
    }
}

void SerialPortApp::close_port() {
    try {
        m_port.close();
    } catch (const std::exception &e) {
        print_exception(e);
    }
}

bool SerialPortApp::write(const uint8_t *bytes, int32_t count) {
    return write(bytes, count, std::nullopt);
}

bool SerialPortApp::write(const uint8_t *bytes, int32_t count, std::optional<uint32_t> timeout_ms) {
    if (!m_port.is_open()) {
        return false;
    }
    // Must come before the write: bytes are dropped until reception starts, so a quick reply to
    // the first request would be lost. The first call after an open may sleep for the rest of the
    // settling time; later ones change nothing.
    m_port.start_receiving();
    return timeout_ms ? m_port.write(bytes, count, *timeout_ms) : m_port.write(bytes, count);
}

bool serial_write(const at_frame *frame, uint32_t timeout) {
    // Bounded by the engine's time-out, so a wedged adapter fails the step instead of holding it.
    return host_app.write(reinterpret_cast<const uint8_t *>(frame),
                          static_cast<int32_t>(frame->length), timeout);
}
