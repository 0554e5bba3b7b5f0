// The status server over loopback: the page and the API field by field, the token, bad and
// oversized requests, the limits on event streams, and a client that reads nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "status_documents.hpp"
#include "status_server.hpp"

namespace {

using namespace kvat::status;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The tests that configure a token use this one, and the read-only test sends it to a server that
// has none, so a refusal there cannot be blamed on a malformed token.
const std::string k_token = "0123456789abcdef-station";

// A connection of our own, for requests no well-behaved client sends.
class RawClient {
public:
    explicit RawClient(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The buffer has to shrink before connect, because TCP settles its window scaling in the
        // handshake. With 0 the system's default stays.
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // ASSERT macros return from the function and cannot be used in a constructor, so the
        // outcome is kept for the test to check through connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    // A failed ASSERT here leaves this method but not the test that called it. MSG_NOSIGNAL makes
    // writing to a connection the server has closed an ordinary error; without it SIGPIPE would
    // end the whole test program.
    void send(const std::string &bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What arrives until `until` has arrived, the server closes or `limit` passes.
    std::string reply(const std::string &until, std::chrono::milliseconds limit = 3000ms) const {
        std::string text;
        // The end is fixed once, before the loop, so a server that sends a few bytes now and then
        // cannot stretch the wait beyond `limit`.
        const auto end = std::chrono::steady_clock::now() + limit;
        // The search covers the text gathered so far rather than the last piece, so a marker split
        // between two reads is still found. The result may run on past the marker, and after a
        // time-out it lacks it, so callers have to look at what they got.
        while (text.find(until) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is tested before it goes to poll, because poll takes a negative
            // time-out to mean waiting without end.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return text;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the server closed the connection and a negative value is an error; either
            // way the text so far is the answer.
            if (n <= 0) {
                return text;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A station, a server on it and a client of that server. Members are destroyed in reverse order,
// so the server, which is built on the station, goes before the station does; keep the
// declarations in this order. server_ and client_ are empty until a test calls start(), while
// station_ can be changed before or after that.
class StatusServer : public ::testing::Test {
protected:
    void start(ServerOptions options = {}) {
        // Port 0 lets the system pick a free port, so tests can run side by side. It replaces any
        // port set in the options, and the client learns the real one from the server.
        options.address.port = 0;
        server_.emplace(station_, options);
        client_.emplace("127.0.0.1", server_->port());
        client_->set_read_timeout(5, 0);
    }

    httplib::Result post(const std::string &path, const std::string &token) {
        httplib::Headers headers;
        // An empty token sends no Authorization header at all, which is a different request from
        // one with an empty Bearer value.
        if (!token.empty()) {
            headers.emplace("Authorization", "Bearer " + token);
        }
        return client_->Post(path.c_str(), headers, "", "text/plain");
    }

    // Reads the code from a body such as {"error":{"code":"read_only"}}. The result must hold a
    // response, so the callers check that first; a body that is not JSON makes parse throw, which
    // fails the test.
    static std::string error_code(const httplib::Result &result) {
        return Json::parse(result->body)["error"]["code"];
    }

    Station station_;
    std::optional<Server> server_;
    std::optional<httplib::Client> client_;
};

TEST_F(StatusServer, ServesThePageItsFilesTheStatusAndTheMetrics) {
    start();
    station_.cycle_started("line");
    station_.writer_online("/dev/ttyUSB0", "KV-1");
    BoardEnd end;
    end.port = "/dev/ttyUSB0";
    end.chip_id = "c0ffee";
    end.result = BoardResult::Fail;
    end.reason = "no answer";
    // The board is ended before the first request, since two later checks rest on it: the writer
    // shows as failed with this reason, and this is the record that /api/records returns.
    station_.board_ended(end);

    const auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<script src=\"/page.js\""), std::string::npos);
    // The search is for the bare text "http", so even a plain link to another site in the page
    // would fail here.
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "nothing from elsewhere";
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    for (const char *file : {"/page.js", "/page.css"}) {
        const auto asset = client_->Get(file);
        ASSERT_TRUE(asset) << file;
        EXPECT_EQ(asset->status, 200) << file;
        EXPECT_FALSE(asset->body.empty()) << file;
    }

    const auto status = client_->Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
    Json doc = Json::parse(status->body);
    // The served document and the one made here come from two snapshots taken at different
    // moments, so their times can differ. With "time" removed from both, the rest has to match
    // exactly.
    doc.erase("time");
    Json expected = Json::parse(status_json(station_.snapshot()));
    expected.erase("time");
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(doc["writers"][0]["state"], "failed");
    EXPECT_EQ(doc["writers"][0]["reason"], "no answer");

    const auto records = client_->Get("/api/records?limit=1");
    ASSERT_TRUE(records);
    EXPECT_EQ(Json::parse(records->body)["records"][0]["chip_id"], "c0ffee");

    const auto metrics = client_->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    // Nothing is removed before this comparison, so it holds only while the metrics contain no
    // value that changes between two snapshots of an idle station.
    EXPECT_EQ(metrics->body, metrics_text(station_.snapshot()));
}

// The options keep their default token, and a well-formed token is still answered with 403 rather
// than 401: no other token would help. The station is checked as well, because a command that is
// refused must also have had no effect.
TEST_F(StatusServer, ReadOnlyWithoutAToken) {
    start();
    for (const char *path : {"/api/pause", "/api/resume", "/api/stop"}) {
        const auto result = post(path, k_token);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 403) << path;
        EXPECT_EQ(error_code(result), "read_only");
    }
    EXPECT_FALSE(station_.paused());
    EXPECT_FALSE(station_.stop_requested());
}

TEST_F(StatusServer, CommandsTakeTheTokenAndNothingElse) {
    ServerOptions options;
    options.token = k_token;
    start(options);
    // Wrong in its last character, cut short, longer, or sent another way.
    for (const std::string &wrong : {std::string(), k_token.substr(0, k_token.size() - 1) + "X",
                                     k_token.substr(0, 4), k_token + "0"}) {
        const auto result = post("/api/pause", wrong);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 401) << wrong;
        EXPECT_EQ(result->get_header_value("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(error_code(result), "unauthorized");
    }
    // The right token in the query string, with no header, counts as no token.
    const auto in_query = client_->Post(("/api/pause?token=" + k_token).c_str(), "", "text/plain");
    EXPECT_EQ(in_query->status, 401);
    EXPECT_EQ(client_->Get("/api/pause")->status, 404) << "a command is never a GET";
    // Checked after the refused requests and before the first accepted one; later, the accepted
    // pause would hide one that had slipped through.
    EXPECT_FALSE(station_.paused());

    auto result = post("/api/pause", k_token);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(Json::parse(result->body), Json::parse(R"({"paused":true,"stopping":false})"));
    EXPECT_TRUE(station_.paused());
    EXPECT_EQ(post("/api/resume", k_token)->status, 200);
    EXPECT_FALSE(station_.paused());
    EXPECT_EQ(post("/api/stop", k_token)->status, 200);
    EXPECT_TRUE(station_.stop_requested());
}

TEST(SameSecret, ComparesWholeTexts) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("abd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    // The length 3 keeps the zero byte in the string. A comparison of C strings would stop at that
    // byte and take "ab\0" and "ab" for equal.
    EXPECT_FALSE(same_secret(std::string("ab\0", 3), "ab"));
}

TEST_F(StatusServer, BadAndOversizedRequestsGetClearErrors) {
    ServerOptions options;
    options.token = k_token;
    // The other well-formed cases send two or three headers and stay under this limit. The case
    // meant to exceed it sends 22: Host, the Connection line added below, and the 20 made in its
    // loop.
    options.max_headers = 8;
    start(options);
    struct Case {
        const char *what;
        std::string request;
        const char *status;
    };
    // The oversized POST carries no token, yet 413 is expected and not 401, so the size has to be
    // judged before the token. Its Content-Length matches the body it sends, which leaves the size
    // as the fault in question.
    const std::vector<Case> cases = {
        {"garbage", "HELLO\r\n\r\n", "400"},
        {"no such page", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
        {"a path too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "414"},
        {"a body too large",
         "POST /api/pause HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
             std::string(100000, 'a'),
         "413"},
        {"too many headers",
         [] {
             std::string r = "GET /api/status HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 20; ++i) {
                 r += "X-" + std::to_string(i) + ": y\r\n";
             }
             return r + "\r\n";
         }(),
         "431"},
        {"a bad limit", "GET /api/records?limit=-1 HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
    };
    for (const Case &c : cases) {
        // Each case has a connection of its own, so bytes left over from a refused request cannot
        // be read as the start of the next one.
        RawClient raw(server_->port());
        ASSERT_TRUE(raw.connected());
        std::string request = c.request;
        // Closed after the answer, so that the reply ends there.
        if (const size_t host = request.find("Host: x\r\n"); host != std::string::npos) {
            // The header goes in front of the Host line. The garbage case has no such line and is
            // sent as it stands.
            request.insert(host, "Connection: close\r\n");
        }
        raw.send(request);
        const std::string reply = raw.reply("\r\n\r\n");
        // "HTTP/1.1 " is nine characters and the status three, hence 12. An empty reply gives an
        // empty string here, which fails the comparison and prints the case's name.
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << "\n"
                                                                            << reply;
    }
    EXPECT_FALSE(station_.paused());
    EXPECT_EQ(client_->Get("/api/status")->status, 200) << "still serving";
}

TEST_F(StatusServer, AnEventStreamSendsTheStateAndEachChange) {
    start();
    station_.writer_online("p0", "KV-0");
    std::vector<Json> events;
    std::string buffer;
    // The callback runs once for each piece of data, possibly several times while there is still
    // one event; exchange lets the step be started just once.
    std::atomic<bool> changed{false};
    httplib::Client stream("127.0.0.1", server_->port());
    stream.set_read_timeout(5, 0);
    const auto result = stream.Get("/api/events", [&](const char *data, size_t length) {
        buffer.append(data, length);
        // Pieces of the stream need not line up with events. Text is gathered in `buffer`, whole
        // events are cut off at the blank line that ends them, and an unfinished one waits for the
        // next piece.
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            const size_t data_at = event.find("data: ");
            // Other kinds of event are passed over. "data: " is six characters, so the JSON starts
            // six past where it is found.
            if (event.rfind("event: status\n", 0) == 0 && data_at != std::string::npos) {
                events.push_back(Json::parse(event.substr(data_at + 6)));
            }
        }
        // The change is made only after the first event has arrived, so that event is bound to
        // show the writer still waiting.
        if (events.size() == 1 && !changed.exchange(true)) {
            station_.step_started("p0", "c0ffee", 0, 2, "connect");
        }
        // Returning false makes the client cancel the request, so Get reports an error even when
        // things went well, and the test goes by the events instead. Events that do not yet show
        // "running" are allowed in between; if none ever does, the stream ends with the read
        // time-out or the server's close.
        return events.size() < 2 || events.back()["writers"][0]["state"] != "running";
    });
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["writers"][0]["state"], "waiting");
    EXPECT_EQ(events.back()["writers"][0]["state"], "running");
    EXPECT_EQ(events.back()["writers"][0]["step"], "connect");
}

TEST_F(StatusServer, RefusesEventStreamsBeyondItsLimit) {
    ServerOptions options;
    options.max_streams = 1;
    start(options);
    RawClient first(server_->port());
    first.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the first event makes sure this stream is open before the second is asked for.
    // `first` stays connected until the test ends, so the one place remains taken.
    ASSERT_NE(first.reply("event: status").find("event: status"), std::string::npos);
    const auto second = client_->Get("/api/events");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->get_header_value("Retry-After"), "5");
    EXPECT_EQ(error_code(second), "too_many_streams");
}

// A client that never reads: its stream falls behind and is dropped, while the station's updates
// go on at their own pace and the server keeps answering others.
TEST_F(StatusServer, AReaderThatFallsBehindIsDroppedWithoutStallingUpdates) {
    ServerOptions options;
    // A queue of four events with one published each millisecond overflows soon after the client's
    // connection stops taking data.
    options.stream_queue = 4;
    options.publish_every = 1ms;
    options.timeout = 1000ms;
    start(options);
    RawClient sleeper(server_->port(), 4096);
    sleeper.send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n");
    // One deadline covers both waiting loops, so a stream that never opens or is never dropped
    // fails the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (server_->streams() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server_->streams(), 1u);

    // Big events, so that the sleeper's buffers fill at once.
    for (int i = 0; i < 20; ++i) {
        // Twenty port names of over 500 characters make more than 10,000 characters of names
        // alone, well above the 4096 asked for as the sleeper's receive buffer.
        station_.writer_online("port-" + std::to_string(i) + std::string(500, 'x'), "KV");
    }
    std::chrono::nanoseconds slowest{0};
    int updates = 0;
    while (server_->dropped_streams() == 0 && std::chrono::steady_clock::now() < end) {
        const auto before = std::chrono::steady_clock::now();
        // The step number runs 0, 1, 2, 3, 4 and starts over, so each call differs from the one
        // before it and there is something new to publish.
        station_.step_started("port-0", "c0ffee", static_cast<size_t>(updates++ % 5), 5, "write");
        // The longest single call is what counts: an average would hide one update that had waited
        // for the client.
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        std::this_thread::sleep_for(200us);
    }
    EXPECT_EQ(server_->dropped_streams(), 1u) << updates << " updates";
    // Generous: an update takes microseconds; blocking on the client would take the write
    // time-out of a second.
    EXPECT_LT(slowest, 200ms);
    EXPECT_EQ(client_->Get("/api/status")->status, 200);
}

// A certificate for 127.0.0.1 made for the test, and a server that speaks HTTPS with it.
TEST(StatusServerTls, ServesHttpsWithTheCertificateAndRefusesPlainHttp) {
    // mkdtemp writes the real name over the X's, so this must be an array that can be changed and
    // not a pointer to a literal.
    char folder[] = "/tmp/kvat-status-tls-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string cert = std::string(folder) + "/cert.pem";
    const std::string key = std::string(folder) + "/key.pem";
    // The certificate signs itself and names the address as an IP, which is what the client
    // compares with 127.0.0.1. -nodes leaves the key without a passphrase, so nothing asks for
    // one.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                             "-nodes -days 1 -subj /CN=station -addext subjectAltName=IP:127.0.0.1 "
                             "-keyout " +
                             key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    Station station;
    ServerOptions options;
    options.cert_file = cert;
    options.key_file = key;
    {
        Server server(station, options);
        EXPECT_EQ(server.url(), "https://127.0.0.1:" + std::to_string(server.port()) + "/");
        httplib::SSLClient tls("127.0.0.1", server.port());
        // Being self-signed, the certificate is its own authority; giving it to the client lets
        // verification stay on.
        tls.set_ca_cert_path(cert.c_str());
        tls.enable_server_certificate_verification(true);
        const auto status = tls.Get("/api/status");
        ASSERT_TRUE(status) << httplib::to_string(status.error());
        EXPECT_EQ(status->status, 200);
        httplib::Client plain("127.0.0.1", server.port());
        plain.set_read_timeout(2, 0);
        const auto refused = plain.Get("/api/status");
        // Whether the server closes the connection or answers with an error is left open; a 200
        // over plain HTTP is the one outcome ruled out.
        EXPECT_TRUE(!refused || refused->status != 200);
    }
    options.key_file = cert;
    EXPECT_THROW(Server(station, options), ServerError) << "a certificate is not its key";
    std::filesystem::remove_all(folder);
}

TEST(ListenAddress, TakesAPortWithOrWithoutAnAddress) {
    struct Case {
        const char *text;
        const char *host;
        int port;
    };
    // A bare number is a port on 127.0.0.1. The brackets of an IPv6 address belong to the notation
    // and are taken off: "[::1]:9000" gives the host "::1".
    for (const Case &c : {Case{"8080", "127.0.0.1", 8080}, Case{"0", "127.0.0.1", 0},
                          Case{"0.0.0.0:80", "0.0.0.0", 80}, Case{"[::1]:9000", "::1", 9000},
                          Case{"station.local:65535", "station.local", 65535}}) {
        const ListenAddress address = parse_listen_address(c.text);
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
    // 65536 is one past the largest port. "::1:80" is refused because without brackets it cannot
    // be told where the address ends, and "[::1]" because it names no port.
    for (const char *bad : {"", "x", "65536", "-1", "host:", ":80", "::1:80", "[::1]", "[]:80",
                            "1.2.3.4:80x", "123456"}) {
        EXPECT_THROW(parse_listen_address(bad), std::invalid_argument) << bad;
    }
}

TEST(StatusServerStart, NamesAnAddressItCannotTake) {
    Station station;
    ServerOptions options;
    options.address = {"127.0.0.1", 0};
    Server first(station, options);
    // The first server got its port from the system and still holds it, so the second is sure to
    // find it taken. The failure has to come out of the constructor, since nothing else is called.
    options.address.port = first.port();
    try {
        Server second(station, options);
        FAIL() << "a port in use was taken";
    } catch (const ServerError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:"), std::string::npos);
    }
}

} // namespace
