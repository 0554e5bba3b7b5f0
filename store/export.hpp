// The board records as CSV (one header line, RFC 4180 quoting) or as JSON lines, for any backend.
#pragma once

#include <ostream>

#include "store.hpp"

namespace kvat::store {

// Both return the number of records written; a stream that fails is a StoreError.
int64_t write_csv(Store &store, const BoardFilter &filter, std::ostream &out);
int64_t write_json_lines(Store &store, const BoardFilter &filter, std::ostream &out);

} // namespace kvat::store
