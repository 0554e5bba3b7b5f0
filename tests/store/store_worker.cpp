// kvat-store-worker DB POOL STATION PORT: boards one after the other, as a writer's cycle draws
// and settles numbers, until the process is killed. Every fourth board fails.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "store.hpp"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kvat-store-worker DB POOL STATION PORT\n");
        return 2;
    }
    using namespace kvat::store;
    try {
        auto store = open_store(argv[1]);
        const std::string prefix = std::to_string(getpid()) + "-chip-";
        const pid_t parent = getppid();
        // Ends by itself when the test that started it is gone.
        for (long board = 0; getppid() == parent; ++board) {
            TakeRequest request{argv[2], argv[3], argv[4], prefix + std::to_string(board),
                                true,    {}};
            const Number number = store->take(request);
            BoardRecord record;
            record.time = std::chrono::system_clock::now();
            record.station = argv[3];
            record.port = argv[4];
            record.chip_id = request.chip_id;
            record.recipe = "worker";
            record.result = board % 4 == 3 ? BoardResult::fail : BoardResult::pass;
            store->record_board(record, {&number, 1});
        }
        return 0;
    } catch (const StoreError &error) {
        std::fprintf(stderr, "kvat-store-worker: %s\n", error.what());
        return 1;
    }
}
