// The store on a PostgreSQL server, shared by the stations of a line. Every call is one
// transaction; numbers are taken under row locks (FOR UPDATE SKIP LOCKED for given-back ones, the
// pool's row for a counter's next), so that stations drawing at once never get one number twice.
// A lost link is tried again with back-off for OpenOptions::reconnect_limit; a transaction whose
// COMMIT may have happened is resumed without doing it twice: a record carries a key of its own,
// a take finds the number it reserved. One connection per object; its calls are serialized.
#pragma once

#include <mutex>

#include "pg_db.hpp"
#include "store.hpp"
#include "store_rules.hpp"

namespace kvat::store::pg {

class PgStore final : public Store {
public:
    PgStore(const std::string &location, const OpenOptions &options);

    int64_t record_board(BoardRecord record, std::span<const Number> numbers) override;
    void record_boards(std::span<const BoardRecord> records) override;

    void define_pool(const PoolDefinition &definition) override;
    PoolStatus pool_status(const std::string &pool) override;
    std::vector<PoolStatus> pools() override;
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
    // Runs work(resumed) in a transaction until it commits; resumed: an earlier try lost the
    // link, and may have committed.
    template <typename Work> auto transaction(Work &&work);
    void wait_for_link(const LinkLost &lost);

    rules::StoredPool find_pool(const std::string &name, const char *lock = "");
    PoolStatus status_of(const rules::StoredPool &pool);
    std::string record_key();
    int64_t insert_board(const BoardRecord &record, const std::string &key);
    void settle(const Number &number, const BoardRecord &record, int64_t board_id);
    void set_state(int64_t pool_id, int64_t seq, const char *state,
                   std::optional<int64_t> board_id);
    void log_event(int64_t pool_id, int64_t seq, const char *event, const std::string &chip_id,
                   const std::string &station, const std::string &port,
                   std::optional<int64_t> board_id);
    void bind_to_board(const rules::StoredPool &pool, const Number &number,
                       const TakeRequest &request, const char *event);
    std::optional<Number> claim(const rules::StoredPool &pool, const Result &found,
                                const TakeRequest &request, const char *event);
    std::optional<Number> reserved_before(const rules::StoredPool &pool,
                                          const TakeRequest &request);
    Number new_number(const TakeRequest &request);
    std::vector<Reservation> reserved_numbers(const ReservationFilter &filter, bool lock);

    std::mutex mutex_;
    OpenOptions options_;
    Connection db_;
    std::string key_prefix_;
    uint64_t keys_ = 0;
};

} // namespace kvat::store::pg
