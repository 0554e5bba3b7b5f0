// job run where the build has no traceability store: each board goes to a JSON lines log.
#include "errors.hpp"
#include "job_log.hpp"
#include "job_store.hpp"

namespace kvat {

bool job_store_has_pools() {
    return false;
}

std::unique_ptr<JobStore> open_job_store(const std::string &location,
                                         const std::function<void(const std::string &)> &) {
    // Not a file name to make a log of; and the location is not shown, as it may hold a password.
    if (location.starts_with("postgresql://") || location.starts_with("postgres://")) {
        throw usage_error("--db: this build of kvat has no PostgreSQL database; it keeps a JSON "
                          "lines board log: give a file");
    }
    return open_job_log(location);
}

} // namespace kvat
