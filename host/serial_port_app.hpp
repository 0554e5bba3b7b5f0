// The serial host: owns the program's one port link and protocol context, lists the ports, runs
// the benchmark on each one that opens and carries bytes between the port and the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "at_protocol.h"
#include "port_link.hpp"

class SerialPortApp {
public:
    SerialPortApp() = default;
    ~SerialPortApp();
    SerialPortApp(const SerialPortApp &) = delete;
    SerialPortApp &operator=(const SerialPortApp &) = delete;

    // Runs the benchmark on every listed port in turn; always 0.
    int32_t run(bool encrypt, at_write_fn write_fn, at_event_fn event_fn);
    // Closes whatever is open, then opens port_name; true when the port is open afterwards.
    bool open_port(std::string port_name, int32_t baud_rate, int32_t parity, int32_t data_bits,
                   int32_t stop_bits);
    // Closes the port, also one that its error notification closed already (that releases it).
    void close_port();
    // True only when the port is open and all count bytes were written, within timeout_ms or
    // else the bytes' own time on the wire plus a margin. The first write after an open lets
    // received bytes reach the engine (see PortLink::start_receiving): the engine writes only
    // after the benchmark's at_init, so the context may take them from then on.
    bool write(const uint8_t *bytes, int32_t count);
    bool write(const uint8_t *bytes, int32_t count, std::optional<uint32_t> timeout_ms);

    // The link serves every port in turn; the benchmark initialises its context for each port
    // with serial_write, which reaches the link through host_app.
    kvat::PortLink m_port;
    at_context &m_context = *m_port.context();
};

extern SerialPortApp host_app;

// Transport write callback for the engine: sends the frame's length bytes through host_app
// within the engine's time-out.
bool serial_write(const at_frame *frame, uint32_t timeout);
