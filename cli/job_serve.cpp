/*
 * Starts a status server beside a job run and then hands over to run_job, whose exit code it
 * returns. The options are checked first, in the order address, token, certificate, shifts, so a
 * bad one ends the command with a usage error before the recipe is touched. The server and the job
 * meet in one Station, which the server is built on and the job gets as its status feed.
 */
#include "job_serve.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include <sys/stat.h>

#include "interrupt.hpp"
#include "status_server.hpp"

namespace kvat {

namespace {

constexpr size_t k_min_token = 16;

// Also strips the '\r' that a token file with CRLF line ends leaves behind; text of blanks alone
// comes back empty.
std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

// A secret that others on the machine may read is no secret.
void check_private(const std::string &option, const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw usage_error(option + " " + path + ": cannot read it");
    }
    // Any group or other bit refuses the file, not just the read bits: 0640 leaves 0040 and fails,
    // while 0600 and 0400 pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw usage_error(option + " " + path +
                          ": others may read it; make it readable by its owner alone "
                          "(chmod 600)");
    }
}

std::string read_token_file(const std::string &path) {
    check_private("--serve-token-file", path);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        // A FIFO that nobody writes gives up when told to stop.
        throw_if_interrupted();
        throw usage_error("--serve-token-file " + path + ": cannot read it");
    }
    // Only the first line counts. Without a newline find gives npos and substr takes the whole
    // text.
    const std::string all = text.str();
    return trimmed(all.substr(0, all.find('\n')));
}

// The file wins over the environment, and nullopt, which makes the server read-only, comes only
// when neither is given. A variable that is set but empty is refused as too short.
std::optional<std::string> token(const ServeOptions &serve) {
    std::string value;
    std::string source;
    if (!serve.token_file.empty()) {
        value = read_token_file(serve.token_file);
        source = "--serve-token-file " + serve.token_file;
    } else if (const char *env = std::getenv("KVAT_SERVE_TOKEN"); env != nullptr) {
        value = trimmed(env);
        source = "KVAT_SERVE_TOKEN";
    } else {
        return std::nullopt;
    }
    if (value.size() < k_min_token) {
        throw usage_error(source + ": the token needs at least " + std::to_string(k_min_token) +
                          " characters");
    }
    return value;
}

// Both digits are required, so 06:30 gives 6 * 60 + 30 = 390, while 6:30 and 24:00 are refused.
// The digit checks come first so that stoi can't throw.
int minute_of_day(const std::string &text) {
    if (text.size() == 5 && text[2] == ':' && std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) &&
        std::isdigit(static_cast<unsigned char>(text[3])) &&
        std::isdigit(static_cast<unsigned char>(text[4]))) {
        const int hours = std::stoi(text.substr(0, 2));
        const int minutes = std::stoi(text.substr(3));
        if (hours < 24 && minutes < 60) {
            return hours * 60 + minutes;
        }
    }
    throw usage_error("--shifts: '" + text + "' is no time of day (HH:MM)");
}

// Minutes of the day in the order given; an empty item between commas is refused by minute_of_day.
std::vector<int> shift_starts(const std::string &text) {
    if (text.empty()) {
        return {6 * 60, 14 * 60, 22 * 60};
    }
    std::vector<int> starts;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        starts.push_back(minute_of_day(trimmed(item)));
    }
    return starts;
}

void take_certificate(const ServeOptions &serve, status::ServerOptions &server) {
    // True when exactly one of the two is given; with neither, both paths stay empty.
    if (serve.cert_file.empty() != serve.key_file.empty()) {
        throw usage_error("--serve-cert and --serve-key go together");
    }
    if (!serve.key_file.empty()) {
        check_private("--serve-key", serve.key_file);
    }
    server.cert_file = serve.cert_file;
    server.key_file = serve.key_file;
}

// Decides only whether the clear-text warning is shown.
bool loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

} // namespace

int run_job_served(JobRunOptions options, const ServeOptions &serve, Console &console) {
    status::ServerOptions server_options;
    try {
        server_options.address = status::parse_listen_address(serve.address);
    } catch (const std::invalid_argument &e) {
        throw usage_error(std::string("--serve: ") + e.what());
    }
    server_options.token = token(serve);
    take_certificate(serve, server_options);
    // Declared before the server so that it is destroyed after it, and it outlives run_job, which
    // gets a pointer to it.
    status::Station station(shift_starts(serve.shifts));
    std::optional<status::Server> server;
    try {
        server.emplace(station, server_options);
    } catch (const status::ServerError &e) {
        throw_if_interrupted(); // a certificate or key read from a FIFO nobody writes
        throw CommandError(kExitUsage, "serve_failed", std::string("--serve: ") + e.what());
    }
    console.error_line("kvat: job run: status on " + server->url() +
                       (server_options.token ? "" : " (read-only)"));
    if (server_options.token && server_options.cert_file.empty() &&
        !loopback(server_options.address.host)) {
        console.error_line("kvat: job run: warning: the token crosses the network in the clear; "
                           "give --serve-cert and --serve-key for HTTPS");
    }
    options.status = &station;
    return run_job(options, console);
}

} // namespace kvat
