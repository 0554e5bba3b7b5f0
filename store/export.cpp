/*
 * Writes board records to a stream as CSV or as JSON lines while the store hands them over one by
 * one, so no list of them is built here. For CSV, a record becomes an array of text cells in
 * header order, and one function does the quoting. Both writers test the stream after each record
 * and again after a last flush.
 */
#include "export.hpp"

#include <array>

#include "record_text.hpp"

namespace kvat::store {

namespace {

// The order here is the order of the cells in csv_row: a column added, dropped or moved has to
// change in both places.
constexpr std::array<const char *, 21> k_csv_columns = {
    "id",          "utc",           "utc_offset_minutes",
    "day",         "station",       "tool_version",
    "port",        "writer_serial", "chip_id",
    "recipe",      "recipe_hash",   "images",
    "serial_pool", "serial",        "result",
    "exit_code",   "failing_step",  "address",
    "code",        "retries",       "steps"};

// Quotes only a field that holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b comes out as "a""b".
void csv_field(std::ostream &out, const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out << text;
        return;
    }
    out << '"';
    for (char c : text) {
        out << c;
        if (c == '"') {
            out << '"';
        }
    }
    out << '"';
}

// Images as file=sha256 and steps as step=ms, separated by spaces: one cell a spreadsheet shows.
std::string images_cell(const std::vector<ImageHash> &images) {
    std::string cell;
    for (const ImageHash &image : images) {
        cell += (cell.empty() ? "" : " ") + image.file + "=" + image.sha256;
    }
    return cell;
}

std::string steps_cell(const std::vector<StepTime> &steps) {
    std::string cell;
    for (const StepTime &step : steps) {
        cell += (cell.empty() ? "" : " ") + step.step + "=" + std::to_string(step.ms);
    }
    return cell;
}

void csv_row(std::ostream &out, const BoardRecord &r) {
    // Sized by the header: a surplus cell does not compile, but a missing one would leave the last
    // column empty. An absent address or code is an empty cell, distinct from a zero.
    const std::array<std::string, k_csv_columns.size()> cells = {
        std::to_string(r.id),
        utc_text(r.time),
        std::to_string(r.utc_offset_minutes),
        r.local_day(),
        r.station,
        r.tool_version,
        r.port,
        r.writer_serial,
        r.chip_id,
        r.recipe,
        r.recipe_hash,
        images_cell(r.images),
        r.serial_pool,
        r.serial,
        std::string(to_string(r.result)),
        std::to_string(r.exit_code),
        r.failing_step,
        r.fail_address ? hex_word(*r.fail_address) : "",
        r.writer_error ? hex_word(*r.writer_error) : "",
        std::to_string(r.retries),
        steps_cell(r.steps)};
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out << ',';
        }
        csv_field(out, cells[i]);
    }
    out << "\r\n";
}

void check(const std::ostream &out) {
    if (!out) {
        throw StoreError("the export could not be written");
    }
}

} // namespace

int64_t write_csv(Store &store, const BoardFilter &filter, std::ostream &out) {
    for (size_t i = 0; i < k_csv_columns.size(); ++i) {
        out << (i > 0 ? "," : "") << k_csv_columns[i];
    }
    out << "\r\n";
    int64_t rows = 0;
    store.for_each_board(filter, [&](const BoardRecord &record) {
        csv_row(out, record);
        check(out);
        ++rows;
    });
    // Buffered output may fail only when flushed, so the count is returned after this last check.
    out.flush();
    check(out);
    return rows;
}

int64_t write_json_lines(Store &store, const BoardFilter &filter, std::ostream &out) {
    int64_t rows = 0;
    store.for_each_board(filter, [&](const BoardRecord &record) {
        // Line breaks inside strings are escaped, which keeps a record on one line. Invalid UTF-8
        // is replaced, where the default handler would throw.
        out << board_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
        check(out);
        ++rows;
    });
    out.flush();
    check(out);
    return rows;
}

} // namespace kvat::store
