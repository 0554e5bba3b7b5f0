#include "job_store.hpp"

namespace kvat {

std::unique_ptr<JobStore> open_job_store(const std::string &path,
                                         const std::function<void(const std::string &)> &) {
    throw usage_error("--db " + path + ": this build of kvat has no database");
}

} // namespace kvat
