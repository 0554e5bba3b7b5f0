#include "job_store.hpp"

#include <memory>
#include <mutex>

#include "kvat_version.h"
#include "store.hpp"

namespace kvat {

namespace {

store::BoardResult board_result(const BoardRun &board) {
    if (board.passed()) {
        return store::BoardResult::pass;
    }
    return board.interrupted() ? store::BoardResult::interrupted : store::BoardResult::fail;
}

store::BoardRecord board_record(const recipe::Recipe &recipe, const BoardRun &board) {
    store::BoardRecord record;
    record.time = std::chrono::system_clock::now();
    record.utc_offset_minutes = store::local_utc_offset_minutes(record.time);
    record.station = store::default_station();
    record.tool_version = KVAT_VERSION;
    record.port = board.port;
    record.writer_serial = board.writer_serial;
    record.chip_id = board.chip_id;
    record.recipe = recipe.name;
    record.recipe_hash = recipe.sha256;
    for (const auto &[key, file] : recipe.files) {
        record.images.push_back({file.path, file.sha256});
    }
    record.result = board_result(board);
    record.exit_code = board.exit_code;
    record.failing_step = board.failed_step_name;
    record.fail_address = board.error ? board.address : std::nullopt;
    record.writer_error = board.error ? board.error->code() : std::nullopt;
    for (const StepTime &step : board.steps) {
        record.steps.push_back({step.step, step.ms});
    }
    return record;
}

CommandError store_error(const std::string &path, const std::exception &e) {
    return CommandError(kExitRefused, "store_error", path + ": " + e.what());
}

} // namespace

BoardRecorder open_board_recorder(const std::string &path) {
    std::shared_ptr<store::Store> db;
    try {
        db = store::open_store(path);
    } catch (const std::exception &e) {
        throw store_error(path, e);
    }
    // One store for every writer's thread.
    auto mutex = std::make_shared<std::mutex>();
    return [db, mutex, path](const recipe::Recipe &recipe, const BoardRun &board) {
        const std::lock_guard lock(*mutex);
        try {
            db->record_board(board_record(recipe, board), nullptr);
        } catch (const std::exception &e) {
            throw store_error(path, e);
        }
    };
}

} // namespace kvat
