#include "session.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "at_checked.h"
#include "at_engine.h"
#include "trace.hpp"

namespace kvat {

const int32_t k_usual_rates[8] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

namespace {

// The engine's write callback has no context argument; each thread drives one session.
thread_local PortLink *t_raw_link = nullptr;

// Short enough that trying all rates stays quick, long enough for a writer on a loaded hub.
constexpr uint32_t k_probe_ms = 300;
constexpr uint32_t k_confirm_ms = 1000;
// A late reply or the rest of a broken one is over once the line was this long quiet; a line that
// never goes quiet is given up on after the limit (the resync's request still sorts it out).
constexpr std::chrono::milliseconds k_quiet{100};
constexpr std::chrono::milliseconds k_quiet_limit{2000};

// Meant for tests: a cap on every wait for a reply, so that a lost reply costs less than 5 s.
uint32_t reply_timeout_cap() {
    const char *text = std::getenv("KVAT_REPLY_TIMEOUT_MS");
    if (text == nullptr) {
        return 0;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && value <= AT_DEFAULT_TIMEOUT_MS
               ? static_cast<uint32_t>(value)
               : 0;
}

const char *kind_name(serial::ErrorKind kind) {
    switch (kind) {
    case serial::ErrorKind::Missing:
        return "port_missing";
    case serial::ErrorKind::Permission:
        return "port_permission";
    case serial::ErrorKind::Busy:
        return "port_busy";
    case serial::ErrorKind::NotSerial:
        return "port_not_serial";
    case serial::ErrorKind::Unplugged:
        return "port_unplugged";
    case serial::ErrorKind::Other:
        break;
    }
    return "port_error";
}

} // namespace

CommandError port_open_error(const std::exception &e) {
    if (const auto *port_error = dynamic_cast<const serial::PortError *>(&e)) {
        return CommandError(kExitPort, kind_name(port_error->kind()), e.what());
    }
    return CommandError(kExitPort, "port_error", e.what());
}

Session::Session(std::string port, const LinkSettings &settings, Reporter &reporter)
    : port_(std::move(port)), settings_(settings), reporter_(reporter) {
    reporter_.hold_text();
    if (settings_.trace) {
        tracer_ = std::make_unique<FrameTracer>(reporter_);
        link_.set_observer(
            [tracer = tracer_.get()](bool outgoing, const uint8_t *bytes, size_t count) {
                tracer->bytes(outgoing, bytes, count);
            },
            nullptr);
    }
}

Session::~Session() {
    if (t_raw_link == &link_) {
        t_raw_link = nullptr;
    }
    link_.close();
    reporter_.release_text();
}

void Session::open_port(int32_t baud) {
    try {
        link_.open(port_, baud);
    } catch (const std::invalid_argument &e) {
        throw usage_error(std::string("--connect-baud: ") + e.what());
    } catch (const std::exception &e) {
        throw port_open_error(e);
    }
    host_baud_ = baud;
    link_.start_engine(true, AT_OPT_RESYNC | AT_OPT_MATCH_REPLIES);
    ctx()->timeout_cap = reply_timeout_cap();
    resync_due_ = false;
}

void Session::open_raw() {
    try {
        link_.open(port_, settings_.connect_baud);
    } catch (const std::exception &e) {
        throw port_open_error(e);
    }
    t_raw_link = &link_;
}

bool demo_write(const at_frame *frame, uint32_t timeout) {
    if (t_raw_link == nullptr) {
        return false;
    }
    t_raw_link->start_receiving();
    return t_raw_link->write(reinterpret_cast<const uint8_t *>(frame),
                             static_cast<int32_t>(frame->length), timeout);
}

void Session::connect() {
    open_port(settings_.connect_baud);
    check_work_rate();
    find_writer();
    work_baud_ = found_baud_;
    if (settings_.baud != found_baud_) {
        try {
            switch_rate(settings_.baud);
        } catch (const CommandError &e) {
            // The writer may have taken the work rate before the switch failed.
            if (e.exit_code() != kExitPort) {
                finish_quietly();
            }
            throw;
        }
    }
}

void Session::finish_quietly() {
    try {
        finish();
    } catch (const CommandError &restore) {
        reporter_.warning(restore.what());
    }
}

// Asked before anything is sent: a writer switched to a rate the host cannot take would be
// stranded there.
void Session::check_work_rate() {
    try {
        link_.set_baud_rate(settings_.baud);
        link_.set_baud_rate(settings_.connect_baud);
    } catch (const std::invalid_argument &e) {
        throw usage_error(settings_.baud_origin + ": " + e.what());
    } catch (const std::exception &e) {
        throw port_open_error(e);
    }
}

void Session::set_host_rate(int32_t baud) {
    try {
        apply_host_rate(baud);
    } catch (const std::exception &e) {
        throw port_open_error(e);
    }
}

void Session::apply_host_rate(int32_t baud) {
    if (baud == host_baud_) {
        return;
    }
    link_.set_baud_rate(baud);
    host_baud_ = baud;
}

// A UART that cannot do a rate cannot meet the writer there either, so the search goes on.
bool Session::take_search_rate(int32_t baud) {
    try {
        apply_host_rate(baud);
        return true;
    } catch (const serial::SettingsRefused &) {
        // The device kept some rate of its own: the next change must be applied whatever it is.
        host_baud_ = 0;
        reporter_.verbose("the port does not take " + std::to_string(baud) + " baud; skipping it");
        return false;
    } catch (const std::exception &e) {
        throw port_open_error(e);
    }
}

bool Session::probe(uint32_t timeout_ms) {
    at_context *c = ctx();
    at_set_error(c, AT_ERR_NONE);
    // What is waiting came before this probe: an answer at another rate, or noise.
    link_.discard_waiting();
    const at_outcome outcome = at_exchange(c, AT_CMD_GET_WRITER_INFO, timeout_ms);
    if (link_.failed()) {
        throw port_failure("looking for the writer");
    }
    if (outcome == AT_OUTCOME_REFUSED) {
        throw failure("writer information");
    }
    if (outcome != AT_OUTCOME_REPLY || c->rx_frame.code != AT_RSP_WRITER_INFO) {
        return false;
    }
    if (at_reply_payload(c) < sizeof writer_) {
        throw short_reply("writer information");
    }
    std::memcpy(&writer_, c->rx_frame.payload, sizeof writer_);
    return true;
}

void Session::find_writer() {
    std::vector<int32_t> rates{settings_.connect_baud};
    for (int32_t rate : k_usual_rates) {
        if (rate != settings_.connect_baud) {
            rates.push_back(rate);
        }
    }
    int32_t silent = 0;
    for (int32_t rate : rates) {
        check_interrupted();
        if (!take_search_rate(rate)) {
            continue;
        }
        if (probe(k_probe_ms)) {
            found_baud_ = answered_at(silent, rate);
            if (found_baud_ != settings_.connect_baud) {
                reporter_.message("found the writer at " + std::to_string(found_baud_) + " baud");
            }
            return;
        }
        silent = rate;
    }
    throw CommandError(kExitNoAnswer, "no_writer",
                       port_ + ": no writer answered at any rate from 9600 to 921600 baud",
                       AT_ERR_TIMEOUT);
}

// Over a slow link (a radio bridge, a serial server) the answer to the silent probe before may
// have come only now: that rate is asked again, with time to answer, before this one is taken.
int32_t Session::answered_at(int32_t silent, int32_t rate) {
    if (silent == 0 || !take_search_rate(silent)) {
        return rate;
    }
    (void)link_.wait_quiet(k_quiet, k_quiet_limit);
    if (probe(k_confirm_ms)) {
        reporter_.verbose("the writer answers at " + std::to_string(silent) + " baud, slowly");
        return silent;
    }
    set_host_rate(rate);
    return rate;
}

void Session::switch_rate(int32_t baud) {
    at_context *c = ctx();
    if (!attempt([&] { return at_set_baudrate(c, static_cast<uint32_t>(baud)); })) {
        if (link_.failed()) {
            throw port_failure("switching the baud rate");
        }
        reporter_.warning("the writer did not switch to " + std::to_string(baud) +
                          " baud; working at " + std::to_string(work_baud_));
        return;
    }
    set_host_rate(baud);
    // The writer said it switched: whatever the confirmation brings, finish() puts it back.
    work_baud_ = baud;
    if (probe(k_confirm_ms)) {
        reporter_.verbose("working at " + std::to_string(baud) + " baud");
        return;
    }
    set_host_rate(found_baud_);
    reporter_.warning("the writer did not answer at " + std::to_string(baud) +
                      " baud; going back to " + std::to_string(found_baud_));
    if (!probe(k_confirm_ms)) {
        // It acknowledged the switch, so the rate is put back from where it said it went.
        set_host_rate(baud);
        throw CommandError(kExitNoAnswer, "timeout",
                           port_ + ": the writer answers neither at " + std::to_string(baud) +
                               " nor at " + std::to_string(found_baud_) + " baud",
                           AT_ERR_TIMEOUT);
    }
    work_baud_ = found_baud_;
}

void Session::finish() {
    const bool restore = settings_.restore && found_baud_ != 0 && work_baud_ != found_baud_ &&
                         link_.is_open() && !link_.failed();
    if (restore) {
        const bool ok =
            attempt([&] { return at_set_baudrate(ctx(), static_cast<uint32_t>(found_baud_)); });
        if (!ok) {
            CommandError error =
                failure("switching the writer back to " + std::to_string(found_baud_) + " baud");
            link_.close();
            reporter_.release_text();
            throw error;
        }
        work_baud_ = found_baud_;
    }
    link_.close();
    reporter_.release_text();
}

void Session::check_interrupted() const {
    throw_if_interrupted();
}

void Session::check_port(const std::string &what) const {
    if (link_.failed()) {
        throw port_failure(what);
    }
}

bool Session::resync_if_due() {
    if (!resync_due_) {
        return true;
    }
    reporter_.verbose("a reply went missing; waiting for the writer to answer in step again");
    (void)link_.wait_quiet(k_quiet, k_quiet_limit);
    if (!at_resync(ctx(), AT_DEFAULT_TIMEOUT_MS)) {
        return false;
    }
    resync_due_ = false;
    return true;
}

void Session::note_outcome() {
    const uint32_t error = at_last_error(ctx());
    if (!at_refused(ctx()) && (error == AT_ERR_TIMEOUT || error == AT_ERR_BAD_FRAME)) {
        resync_due_ = true;
    }
}

bool Session::attempt(const std::function<bool()> &op) {
    at_set_error(ctx(), AT_ERR_NONE);
    sent_ = resync_if_due();
    const bool ok = sent_ && op();
    if (!ok) {
        note_outcome();
    }
    return ok;
}

void Session::run(const std::string &what, bool repeat_safe, const std::function<bool()> &op) {
    for (int tries = 0;; ++tries) {
        check_interrupted();
        if (attempt(op)) {
            return;
        }
        if (link_.failed()) {
            throw port_failure(what);
        }
        const uint32_t error = at_last_error(ctx());
        const bool transient =
            !at_refused(ctx()) && (error == AT_ERR_TIMEOUT || error == AT_ERR_BAD_FRAME);
        // An operation whose request never went out (the link stayed out of step) is safe to
        // try again; one that went out only when repeating it is.
        const bool may_repeat = repeat_safe || !sent_;
        if (!may_repeat || !transient || tries >= settings_.retries) {
            throw failure(what);
        }
        ++retries_;
        reporter_.verbose(what + ": no valid answer, trying again");
    }
}

void Session::run_checked(const std::string &what, bool repeat_safe,
                          const std::function<at_check()> &op) {
    at_check check = AT_CHECK_FAILED;
    run(what, repeat_safe, [&] {
        check = op();
        return check != AT_CHECK_FAILED;
    });
    if (check == AT_CHECK_SHORT) {
        throw short_reply(what);
    }
}

CommandError Session::short_reply(const std::string &what) {
    return CommandError(kExitRefused, "short_reply",
                        what + ": the reply carried " + std::to_string(at_reply_payload(ctx())) +
                            " of " + std::to_string(at_reply_needs(ctx())) + " bytes")
        .with_step(what);
}

CommandError Session::failure(const std::string &what) {
    const uint32_t error = at_last_error(ctx());
    if (at_refused(ctx())) {
        // The engine reports a refusal too short for its code as a bad frame.
        if (at_reply_payload(ctx()) < 4) {
            return CommandError(kExitRefused, "writer_refused",
                                what + ": the writer refused without an error code")
                .with_step(what);
        }
        return refusal_error(what, error).with_step(what);
    }
    return engine_error(what, error).with_step(what);
}

CommandError Session::port_failure(const std::string &what) const {
    return CommandError(kExitPort, kind_name(link_.failure()),
                        port_ + ": the port failed (unplugged?) while " + what)
        .with_step(what);
}

std::string Session::writer_serial() const {
    return std::string(writer_.sn, strnlen(writer_.sn, sizeof writer_.sn));
}

} // namespace kvat
