// kvat job run --db: one record per board and run in the traceability store.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kvat_run.hpp"
#include "sha256.hpp"
#include "store.hpp"
#include "temp_folder.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::TempFolder;

TEST(JobRunDb, RecordsEveryBoardWithItsStepsAndFailure) {
    TempFolder folder;
    const std::string image(1024, '\x5A');
    folder.write("app.bin", image);
    const std::string hash =
        kvat::recipe::sha256_hex({reinterpret_cast<const uint8_t *>(image.data()), image.size()});
    folder.write("line.toml", "[job]\nname = \"T\"\nbaud = 921600\n"
                              "[target]\nflash = { address = 0x08000000, size = 0x20000 }\n"
                              "[files.app]\npath = \"app.bin\"\naddress = 0x08000000\n"
                              "sha256 = \"" +
                                  hash +
                                  "\"\n[[step]]\ndo = \"connect\"\n"
                                  "[[step]]\ndo = \"write\"\nimage = \"app\"\n");
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    for (const char *fault : {"", "refuse=109@2:0x55"}) {
        sim::Options options;
        if (*fault != 0) {
            options.add_fault(fault);
            options.chip_id.back() = 0x02;
        }
        writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers.back()->start();
    }
    const std::string db = folder.file("line.db");
    const auto run =
        kvat_test::run_kvat({"-q", "-p", writers[0]->slave_path(), "-p", writers[1]->slave_path(),
                             "job", "run", folder.file("line.toml"), "--db", db});
    EXPECT_EQ(run.exit_code, 1) << run.err;

    std::vector<kvat::store::BoardRecord> records;
    kvat::store::open_store(db)->for_each_board(
        {}, [&](const kvat::store::BoardRecord &record) { records.push_back(record); });
    ASSERT_EQ(records.size(), 2u);
    std::sort(records.begin(), records.end(),
              [](const auto &a, const auto &b) { return a.chip_id < b.chip_id; });
    EXPECT_EQ(records[0].result, kvat::store::BoardResult::fail);
    EXPECT_EQ(records[0].chip_id, "4b56103200005aa51337c002");
    EXPECT_EQ(records[0].failing_step, "write");
    EXPECT_EQ(records[0].fail_address, 0x08000100u);
    EXPECT_EQ(records[0].writer_error, 0x55u);
    EXPECT_EQ(records[1].result, kvat::store::BoardResult::pass);
    EXPECT_EQ(records[1].chip_id, "4b56103200005aa51337c0de");
    EXPECT_EQ(records[1].port, writers[0]->slave_path());
    EXPECT_EQ(records[1].recipe, "T");
    ASSERT_EQ(records[1].steps.size(), 2u);
    EXPECT_EQ(records[1].steps[1].step, "write");
    ASSERT_EQ(records[1].images.size(), 1u);
    EXPECT_EQ(records[1].images[0].sha256, hash);
}

} // namespace
