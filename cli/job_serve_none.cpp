/*
 * Refuses --serve with a usage error before any board is started.
 */
#include "job_serve.hpp"

namespace kvat {

int run_job_served(JobRunOptions, const ServeOptions &, Console &) {
    throw usage_error("--serve: this build of kvat has no status server");
}

} // namespace kvat
