// job run where the build has no traceability store: each board goes to a JSON lines log.
#include "job_log.hpp"
#include "job_store.hpp"

namespace kvat {

bool job_store_has_pools() {
    return false;
}

std::unique_ptr<JobStore> open_job_store(const std::string &location,
                                         const std::function<void(const std::string &)> &) {
    return open_job_log(location);
}

} // namespace kvat
