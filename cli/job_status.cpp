/*
 * Turns a finished board run into the form the live status takes, and supplies a feed that ignores
 * what it is told, for a cycle nobody serves. The cycle can so report to a status::Feed either
 * way, without asking whether a server listens.
 */
#include "job_status.hpp"

#include "job_store.hpp"
#include "user_text.hpp"

namespace kvat {

namespace {

class NoStatus : public status::Feed {
public:
    void cycle_started(const std::string &) override {}
    void recorded_before(std::chrono::system_clock::time_point, bool) override {}
    void writer_online(const std::string &, const std::string &) override {}
    void writer_offline(const std::string &) override {}
    void writer_stopped_answering(const std::string &, const std::string &,
                                  const std::string &) override {}
    void waiting(const std::string &) override {}
    void step_started(const std::string &, const std::string &, size_t, size_t,
                      const std::string &) override {}
    void board_ended(const status::BoardEnd &) override {}
    // Both answers are false, so a cycle without a served status is not held up or ended from
    // here.
    bool paused() const override { return false; }
    bool stop_requested() const override { return false; }
};

} // namespace

status::BoardEnd status_board(const BoardRun &board) {
    status::BoardEnd end;
    end.port = board.port;
    end.writer = board.writer_serial;
    end.chip_id = board.chip_id;
    for (const BoardNumber &number : board.numbers) {
        end.serials.push_back(number.value);
    }
    end.result = board.passed()        ? status::BoardResult::Pass
                 : board.interrupted() ? status::BoardResult::Interrupted
                                       : status::BoardResult::Fail;
    if (board.error) {
        end.reason = board.error->what();
    }
    // record_error is dereferenced, so lost_record_too() must imply that it is set. The reason
    // "verify failed." with the record error "disk full" becomes "verify failed; disk full".
    if (board.lost_record_too()) {
        end.reason = std::string(without_full_stop(end.reason)) + "; " + board.record_error->what();
    }
    end.failed_step = board.failed_step_name;
    end.seconds = board.seconds;
    return end;
}

status::Feed &no_status() {
    static NoStatus none;
    return none;
}

void tell_recorded_boards(JobStore &store, status::Feed &status) {
    // Recognised by address, which works because no_status() returns one static object; the store
    // is then spared a query.
    if (&status == &no_status()) {
        return;
    }
    // A shift lasts a day at the most.
    const auto since = std::chrono::system_clock::now() - std::chrono::hours(24);
    store.each_recorded_board(since, [&](std::chrono::system_clock::time_point time, bool passed) {
        status.recorded_before(time, passed);
    });
}

} // namespace kvat
