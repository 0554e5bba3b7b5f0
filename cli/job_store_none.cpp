#include "job_store.hpp"

namespace kvat {

BoardRecorder open_board_recorder(const std::string &path) {
    throw usage_error("--db " + path + ": this build of kvat has no database");
}

} // namespace kvat
