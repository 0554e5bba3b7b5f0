/*
 * Serves the page, the JSON API, the metrics and a live event stream over HTTP or HTTPS, and takes
 * commands from a client that shows the token. A listening thread hands connections to
 * ConnectionPool, whose threads run the handlers against Station. A publisher thread waits for the
 * station's version to change, formats one snapshot and pushes it to the queue of each open
 * Stream, which a connection thread empties towards its client. The set of streams and the
 * stopping flag share streams_mutex_; a Stream's own lock is taken inside it, not the other way
 * round.
 */
#include "status_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "page_assets.hpp"
#include "status_documents.hpp"

namespace kvat::status {

namespace {

using namespace std::chrono_literals;

// At most five digits, so stoi cannot overflow: 99999 still fits an int and is then refused by the
// range check. Signs, spaces and an empty text are refused too, while 0 passes and asks for any
// free port.
int port_number(const std::string &text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("'" + text + "' is no port number (0 to 65535)");
    }
    const int port = std::stoi(text);
    if (port > 65535) {
        throw std::invalid_argument("'" + text + "' is no port number (0 to 65535)");
    }
    return port;
}

} // namespace

// Named, not anonymous: Server::Impl holds them, and the files of a target may be built as one.
namespace serving {

// Connections are taken by a fixed set of threads. When all are busy, the listening thread
// waits for one, and the connections behind it wait in the system's backlog.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(size_t threads) {
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // Queued jobs count as taken threads: with 8 threads, 6 busy and 2 jobs queued leave no
        // room. While the pool runs, a job in jobs_ therefore waits for a free thread to wake, not
        // for another job to finish.
        room_.wait(lock, [&] { return busy_ + jobs_.size() < threads_.size() || shutdown_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // Shutdown is obeyed once the queue is empty, so a job already accepted is still
                // run.
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            // Run without the lock, since a job lasts as long as its connection, and for an event
            // stream that can be as long as the client listens.
            job();
            {
                const std::lock_guard lock(mutex_);
                --busy_;
            }
            room_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    size_t busy_ = 0;
    bool shutdown_ = false;
};

// One event stream's queue. The publisher never waits on it: a stream that falls further behind
// than its queue holds is dropped, and its client may connect again.
class Stream {
public:
    explicit Stream(size_t limit) : limit_(limit) {}

    void push(std::shared_ptr<const std::string> event) {
        {
            const std::lock_guard lock(mutex_);
            if (dropped_ || closed_) {
                return;
            }
            // With a limit of 4, the fifth unread event drops the stream and frees the four
            // waiting ones. The flag stays set, so later pushes do nothing and next ends the
            // connection.
            if (events_.size() >= limit_) {
                dropped_ = true;
                events_.clear();
            } else {
                events_.push_back(std::move(event));
            }
        }
        ready_.notify_one();
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }

    // The next event, or null after the timeout; false once dropped or closed.
    bool next(std::shared_ptr<const std::string> &event, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !events_.empty() || dropped_ || closed_; });
        // Checked before the queue, so closing ends a stream at once, even with events unsent.
        if (dropped_ || closed_) {
            return false;
        }
        event = nullptr;
        if (!events_.empty()) {
            event = std::move(events_.front());
            events_.pop_front();
        }
        return true;
    }

    bool dropped() const {
        const std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    const size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const std::string>> events_;
    bool dropped_ = false;
    bool closed_ = false;
};

} // namespace serving

namespace {

// The texts go in without JSON escaping, so a caller must not pass quotes, backslashes or line
// feeds.
std::string error_body(const std::string &code, const std::string &message) {
    // Codes and messages are our own fixed texts: nothing a client sent is echoed.
    return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

void reply_error(httplib::Response &res, int status, const std::string &code,
                 const std::string &message) {
    res.status = status;
    res.set_content(error_body(code, message), "application/json");
}

// A blank line ends an event, and status_json holds no line breaks, so one data line carries it
// all. Each event is the whole status, not a difference: a client that misses some versions is
// right again with the next one.
std::shared_ptr<const std::string> status_event(const Snapshot &snapshot) {
    return std::make_shared<const std::string>(
        "event: status\nid: " + std::to_string(snapshot.version) +
        "\ndata: " + status_json(snapshot) + "\n\n");
}

std::string bearer_token(const httplib::Request &req) {
    const std::string value = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    // The scheme is matched exactly, with its capital B and its one space. A missing or different
    // header gives an empty string.
    if (value.size() < scheme.size() || value.compare(0, scheme.size(), scheme) != 0) {
        return {};
    }
    return value.substr(scheme.size());
}

} // namespace

// Three forms: 8080 leaves the host as ListenAddress sets it, localhost:8080 splits at the colon,
// and [::1]:8080 gives host ::1 and port 8080. Anything else throws std::invalid_argument.
ListenAddress parse_listen_address(const std::string &text) {
    ListenAddress address;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const size_t end = text.find("]:");
        if (end == std::string::npos || end == 1) {
            throw std::invalid_argument("'" + text + "': an IPv6 address is written [ADDR]:PORT");
        }
        address.host = text.substr(1, end - 1);
        port = text.substr(end + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        // A second colon means an IPv6 address without brackets, where the last group could not be
        // told from a port.
        if (colon == 0 || text.find(':') != colon) {
            throw std::invalid_argument("'" + text + "': expected [ADDR:]PORT");
        }
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    address.port = port_number(port);
    return address;
}

// Goes through all of expected without stopping at the first difference, so the time taken does
// not tell how much of given was right. A difference in length is put in diff beforehand: abcd
// against abc matches in every byte compared and is still refused.
bool same_secret(const std::string &given, const std::string &expected) {
    unsigned diff = given.size() != expected.size() ? 1u : 0u;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(expected[i]);
    }
    return diff == 0;
}

using serving::ConnectionPool;
using serving::Stream;

struct Server::Impl {
    Impl(Station &station, ServerOptions options)
        : station_(station), options_(std::move(options)) {}

    // Throws ServerError before either thread exists, so a failed start leaves nothing to join.
    // Handlers and options are set before the port is bound, so the first client finds them in
    // place.
    void start() {
        http_ = make_server();
        configure();
        routes();
        const ListenAddress &address = options_.address;
        // Port 0 lets the system choose, and port_ then holds its choice; both branches give -1 on
        // failure.
        port_ = address.port == 0
                    ? http_->bind_to_any_port(address.host)
                    : (http_->bind_to_port(address.host, address.port) ? address.port : -1);
        if (port_ < 0) {
            throw ServerError("cannot listen on " + address.host + ":" +
                              std::to_string(address.port) +
                              " (in use, not an address of this machine, or not allowed)");
        }
        listener_ = std::thread([this] { http_->listen_after_bind(); });
        publisher_ = std::thread([this] { publish(); });
        // A stop before the listening loop runs would be missed.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!http_->is_running() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
    }

    // HTTPS when given a certificate and its key, so that the token need not cross in the clear.
    std::unique_ptr<httplib::Server> make_server() const {
        if (options_.cert_file.empty()) {
            return std::make_unique<httplib::Server>();
        }
        auto server = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                           options_.key_file.c_str());
        if (!server->is_valid()) {
            throw ServerError("cannot use the certificate " + options_.cert_file +
                              " with the key " + options_.key_file +
                              " (unreadable, not PEM, or not a pair)");
        }
        return server;
    }

    // The flag and the closing go first, under one lock, so that no stream can join in between and
    // those waiting in next return. The lock is released before the joins, because the publisher
    // and unsubscribe both need it to finish. The publisher may first sleep out its publish_every
    // and a 50 ms wait.
    void stop() {
        {
            const std::lock_guard lock(streams_mutex_);
            stopping_ = true;
            for (const auto &stream : streams_) {
                stream->close();
            }
        }
        http_->stop();
        if (listener_.joinable()) {
            listener_.join();
        }
        if (publisher_.joinable()) {
            publisher_.join();
        }
    }

    void configure() {
        const auto micros = [](std::chrono::milliseconds ms) {
            return std::chrono::duration_cast<std::chrono::microseconds>(ms);
        };
        // The library owns and deletes the pool. An event stream keeps one of these threads for
        // its whole life, so open streams reduce what is left of max_connections for other
        // requests.
        http_->new_task_queue = [this] { return new ConnectionPool(options_.max_connections); };
        http_->set_read_timeout(micros(options_.timeout));
        http_->set_write_timeout(micros(options_.timeout));
        // The library takes whole seconds here: 2500 ms becomes 2, and 500 ms would become 0 but
        // is raised to 1.
        http_->set_keep_alive_timeout(std::max<time_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive).count()));
        http_->set_keep_alive_max_count(100);
        http_->set_payload_max_length(options_.max_request_bytes);
        // Small replies and events go out at once, not after the peer's delayed acknowledgement.
        http_->set_tcp_nodelay(true);
        // Not the library's SO_REUSEPORT: a second station on the same port must fail to start,
        // not take half of the first one's clients.
        http_->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes),
                         sizeof yes);
        });
        http_->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                    {"Referrer-Policy", "no-referrer"},
                                    {"Cache-Control", "no-store"}});
        http_->set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            if (req.headers.size() > options_.max_headers) {
                reply_error(res, 431, "too_many_headers", "the request has too many headers");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http_->set_error_handler([](const httplib::Request &, httplib::Response &res) {
            // A handler that called reply_error has already given its own body; errors raised by
            // the library arrive empty and get the same JSON shape here.
            if (!res.body.empty()) {
                return;
            }
            switch (res.status) {
            case 404:
                reply_error(res, 404, "not_found", "no such page or API");
                break;
            case 413:
                reply_error(res, 413, "too_large", "the request is larger than allowed");
                break;
            case 414:
                reply_error(res, 414, "uri_too_long", "the request's path is too long");
                break;
            default:
                reply_error(res, res.status, "bad_request", "the request could not be served");
                break;
            }
        });
        http_->set_exception_handler(
            [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
                reply_error(res, 500, "internal", "the station could not answer this request");
            });
    }

    void routes() {
        page("/", "text/html; charset=utf-8", page_html());
        page("/page.css", "text/css; charset=utf-8", page_css());
        page("/page.js", "text/javascript; charset=utf-8", page_js());
        http_->Get("/api/status", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(status_json(station_.snapshot()) + "\n", "application/json");
        });
        http_->Get("/api/records", [this](const httplib::Request &req, httplib::Response &res) {
            records(req, res);
        });
        http_->Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(metrics_text(station_.snapshot()),
                            "text/plain; version=0.0.4; charset=utf-8");
        });
        http_->Get("/api/events",
                   [this](const httplib::Request &, httplib::Response &res) { events(res); });
        control("/api/pause", [this] { station_.pause(true); });
        control("/api/resume", [this] { station_.pause(false); });
        control("/api/stop", [this] { station_.stop(); });
    }

    // The handler keeps a view, not a copy, so the text behind body must live as long as the
    // server.
    void page(const std::string &path, const char *type, std::string_view body) {
        http_->Get(path, [type, body](const httplib::Request &, httplib::Response &res) {
            // Everything the page uses comes from the station itself.
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; frame-ancestors 'none'; base-uri 'none'");
            res.set_content(std::string(body), type);
        });
    }

    void records(const httplib::Request &req, httplib::Response &res) {
        size_t limit = Station::k_recent_records;
        if (req.has_param("limit")) {
            const std::string text = req.get_param_value("limit");
            // Three digits at most keep stoul from overflowing; 250 is accepted and lowered to
            // 100, and 0 gives an empty list.
            if (text.empty() || text.size() > 3 ||
                !std::all_of(text.begin(), text.end(),
                             [](char c) { return c >= '0' && c <= '9'; })) {
                reply_error(res, 400, "bad_limit", "limit is a number of records, 0 to 100");
                return;
            }
            limit = std::min<size_t>(std::stoul(text), Station::k_recent_records);
        }
        res.set_content(records_json(station_.records(limit)) + "\n", "application/json");
    }

    void control(const std::string &path, std::function<void()> action) {
        http_->Post(path, [this, action](const httplib::Request &req, httplib::Response &res) {
            // Comes before the comparison, which reads the token and so needs one to be set.
            if (!options_.token) {
                reply_error(res, 403, "read_only",
                            "the station was started without a token and takes no commands");
                return;
            }
            if (!same_secret(bearer_token(req), *options_.token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                reply_error(res, 401, "unauthorized",
                            "a valid Authorization: Bearer token is needed");
                return;
            }
            action();
            // Taken after the action, so the answer shows its effect. The action also raises the
            // station's version, which makes the publisher tell the streams.
            const Snapshot snapshot = station_.snapshot();
            res.set_content(std::string("{\"paused\":") + (snapshot.paused ? "true" : "false") +
                                ",\"stopping\":" + (snapshot.stopping ? "true" : "false") + "}\n",
                            "application/json");
        });
    }

    std::shared_ptr<Stream> subscribe() {
        const std::lock_guard lock(streams_mutex_);
        // Checked under the lock that stop holds while it closes the streams, so a stream is
        // either closed there or refused here. Null makes events answer 503.
        if (stopping_ || streams_.size() >= options_.max_streams) {
            return nullptr;
        }
        auto stream = std::make_shared<Stream>(options_.stream_queue);
        streams_.insert(stream);
        return stream;
    }

    void unsubscribe(const std::shared_ptr<Stream> &stream) {
        const std::lock_guard lock(streams_mutex_);
        // Adds 1 for a stream that overflowed and 0 for another, so the count rises when the
        // stream ends, not at the overflow itself.
        dropped_ += stream->dropped();
        streams_.erase(stream);
    }

    void events(httplib::Response &res) {
        std::shared_ptr<Stream> stream = subscribe();
        if (!stream) {
            reply_error(res, 503, "too_many_streams", "too many event streams; try again later");
            res.set_header("Retry-After", "5");
            return;
        }
        // A new client gets the current status without waiting for a change. Subscribing comes
        // first, so an event published in the meantime is queued and not lost.
        stream->push(status_event(station_.snapshot()));
        auto quiet_since = std::make_shared<std::chrono::steady_clock::time_point>(
            std::chrono::steady_clock::now());
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream, quiet_since](size_t, httplib::DataSink &sink) {
                std::shared_ptr<const std::string> event;
                // The short wait gives the ping a regular check; false ends the response once the
                // stream is dropped or closed.
                if (!stream->next(event, 100ms)) {
                    return false;
                }
                const auto now = std::chrono::steady_clock::now();
                if (!event) {
                    if (now - *quiet_since < options_.stream_ping) {
                        return true;
                    }
                    // A line that begins with a colon is a comment that clients ignore; writing it
                    // keeps a quiet connection in use.
                    event = std::make_shared<const std::string>(": ping\n\n");
                }
                *quiet_since = now;
                return sink.write(event->data(), event->size());
            },
            [this, stream](bool) { unsubscribe(stream); });
    }

    // One thread turns changes into events for every stream, at most once per publish_every, so
    // that a burst of updates costs one snapshot however many clients listen.
    void publish() {
        uint64_t seen = station_.version();
        for (;;) {
            // The 50 ms bound is for stopping: Station is not told of the server's end and would
            // not wake this thread.
            const uint64_t version = station_.wait_for_change(seen, 50ms);
            if (is_stopping()) {
                return;
            }
            if (version == seen) {
                continue;
            }
            // Changes made during this sleep go into the same event. If version 8 wakes the thread
            // and 12 is reached before the snapshot, one event with id 12 goes out and seen
            // becomes 12, so it is not sent twice. A change after the snapshot ends the next wait
            // at once.
            std::this_thread::sleep_for(options_.publish_every);
            const Snapshot snapshot = station_.snapshot();
            seen = snapshot.version;
            const auto event = status_event(snapshot);
            const std::lock_guard lock(streams_mutex_);
            for (const auto &stream : streams_) {
                stream->push(event);
            }
        }
    }

    bool is_stopping() {
        const std::lock_guard lock(streams_mutex_);
        return stopping_;
    }

    // Must outlive the server, as the handlers and the publisher use it until stop has joined
    // them.
    Station &station_;
    const ServerOptions options_;
    std::unique_ptr<httplib::Server> http_;
    int port_ = -1;
    std::thread listener_;
    std::thread publisher_;
    mutable std::mutex streams_mutex_;
    std::set<std::shared_ptr<Stream>> streams_;
    size_t dropped_ = 0;
    bool stopping_ = false;
};

Server::Server(Station &station, ServerOptions options)
    : impl_(std::make_unique<Impl>(station, std::move(options))) {
    impl_->start();
}

// The threads and handlers hold a plain pointer to the Impl, so they must end before it is freed.
Server::~Server() {
    impl_->stop();
}

int Server::port() const {
    return impl_->port_;
}

std::string Server::url() const {
    const std::string &host = impl_->options_.address.host;
    // A colon in the host marks an IPv6 address, which a URL needs in brackets so that the port
    // can be told apart: ::1 becomes [::1].
    const bool v6 = host.find(':') != std::string::npos;
    const char *scheme = impl_->options_.cert_file.empty() ? "http://" : "https://";
    return scheme + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port()) + "/";
}

size_t Server::streams() const {
    const std::lock_guard lock(impl_->streams_mutex_);
    return impl_->streams_.size();
}

size_t Server::dropped_streams() const {
    const std::lock_guard lock(impl_->streams_mutex_);
    return impl_->dropped_;
}

} // namespace kvat::status
