// The store in one SQLite file: WAL, synchronous=FULL, a busy time-out for the processes and
// threads that share it. One connection per object; its calls are serialized.
#pragma once

#include <mutex>

#include "sqlite_db.hpp"
#include "store.hpp"
#include "store_rules.hpp"

namespace kvat::store::sqlite {

// Holds a std::mutex, so an object can be neither copied nor moved. The mutex is not recursive: a
// method that has locked it must not call another one that locks it again.
class SqliteStore final : public Store {
public:
    SqliteStore(const std::string &file, const OpenOptions &options);

    // The record comes by value, so filling in its serial and serial_pool from the first number
    // does not reach the caller's own record.
    int64_t record_board(BoardRecord record, std::span<const Number> numbers) override;
    void record_boards(std::span<const BoardRecord> records) override;

    void define_pool(const PoolDefinition &definition) override;
    PoolStatus pool_status(const std::string &pool) override;
    std::vector<PoolStatus> pools() override;
    // The reservation outlives the call: the number stays reserved until record_board settles it
    // or, after a run that stopped in between, recover does.
    Number take(const TakeRequest &request) override;
    std::vector<Reservation> reservations(const ReservationFilter &filter) override;
    std::vector<Recovered> recover(const ReservationFilter &filter,
                                   std::optional<FailedNumber> policy) override;

    std::vector<YieldRow> yield(const BoardFilter &filter, Grouping grouping) override;
    void for_each_board(const BoardFilter &filter,
                        const std::function<void(const BoardRecord &)> &visit) override;
    std::vector<NumberHistory> numbers(const std::string &value,
                                       const std::string &chip_id) override;

private:
    rules::StoredPool find_pool(const std::string &name);
    int64_t insert_board(const BoardRecord &record);
    // Needs the id of the board's row, so insert_board has to run first.
    void settle(const Number &number, const BoardRecord &record, int64_t board_id);
    // A seq is a position within one pool, so it takes pool_id and seq together to name a number.
    void set_state(int64_t pool_id, int64_t seq, const char *state,
                   std::optional<int64_t> board_id);
    void log_event(int64_t pool_id, int64_t seq, const char *event, const std::string &chip_id,
                   const std::string &station, const std::string &port,
                   std::optional<int64_t> board_id);
    std::vector<Reservation> reserved_numbers(const ReservationFilter &filter);

    std::mutex mutex_;
    Database db_;
};

} // namespace kvat::store::sqlite
