// The station's own web server: the live page, the JSON API, the event stream and the metrics.
// Read-only unless started with a token; pause, resume and stop then take that token.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "status_model.hpp"

namespace kvat::status {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// "[ADDR:]PORT", ADDR an IPv4 address, a name or a bracketed IPv6 address; loopback when
// omitted. Throws std::invalid_argument saying what is wrong.
ListenAddress parse_listen_address(const std::string &text);

struct ServerOptions {
    ListenAddress address;
    std::optional<std::string> token; // none: read-only
    std::string cert_file;            // with key_file: HTTPS (PEM files); empty: plain HTTP
    std::string key_file;
    size_t max_connections = 128;    // the connections served at once; more wait to be taken
    size_t max_streams = 100;        // event streams at once; more are refused
    size_t stream_queue = 32;        // events a stream may fall behind before it is dropped
    size_t max_request_bytes = 4096; // a body
    size_t max_headers = 64;
    std::chrono::milliseconds timeout{5000};      // to read a request or write a reply
    std::chrono::milliseconds keep_alive{2000};   // an idle connection is closed after this
    std::chrono::milliseconds publish_every{100}; // at most one event per stream this often
    std::chrono::milliseconds stream_ping{15000}; // a comment on a quiet stream
};

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Server {
public:
    // Binds and starts serving at once; throws ServerError when the address cannot be bound.
    Server(Station &station, ServerOptions options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const;
    std::string url() const;
    // Event streams connected now, and those dropped for falling behind.
    size_t streams() const;
    size_t dropped_streams() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Equal in a time that does not depend on where the texts differ.
bool same_secret(const std::string &given, const std::string &expected);

} // namespace kvat::status
