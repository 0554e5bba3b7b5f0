// The serial host: owns the program's one port object and protocol context, lists the ports,
// runs the benchmark on each one that opens and carries bytes between the port and the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "at_protocol.h"
#include "serial_port.hpp"

class SerialPortApp : public sigslot::has_slots<> {
public:
    SerialPortApp();
    ~SerialPortApp() override;
    SerialPortApp(const SerialPortApp &) = delete;
    SerialPortApp &operator=(const SerialPortApp &) = delete;

    // Runs the benchmark on every listed port in turn; always 0.
    int32_t run(bool encrypt, at_write_fn write_fn, at_event_fn event_fn);
    // Closes whatever is open, then opens port_name; true when the port is open afterwards.
    bool open_port(std::string port_name, int32_t baud_rate, int32_t parity, int32_t data_bits,
                   int32_t stop_bits);
    // Also the handler of the port's error notification, on the monitor thread.
    void close_port();
    // Handler of the read-ready notification, on the monitor thread.
    void on_read_ready();
    // True only when the port is open and all count bytes were written, within timeout_ms or
    // else the bytes' own time on the wire plus a margin.
    bool write(const uint8_t *bytes, int32_t count);
    bool write(const uint8_t *bytes, int32_t count, std::optional<uint32_t> timeout_ms);

    at_context m_context{};
    serial::CSerialPort m_port;

private:
    // Called by the first write after an open, before the request goes out.
    void start_receiving();

    // Bytes that arrive between an open and the benchmark's first request would race with the
    // context's reset in at_init, so they are dropped until the engine first writes. That write
    // also gives the device a moment after the open and discards what is still queued unread:
    // the engine drops a whole batch that does not start with the magic, so noise from the open
    // read together with the first reply would lose the reply.
    std::atomic<bool> m_engine_ready{false};
    // Held by on_read_ready and by start_receiving, so no batch read before the first request
    // can reach the engine after it.
    std::mutex m_rx_gate;
    std::chrono::steady_clock::time_point m_opened_at{};
};

extern SerialPortApp host_app;

// Transport write callback for the engine: sends the frame's length bytes through host_app
// within the engine's time-out.
bool serial_write(const at_frame *frame, uint32_t timeout);
