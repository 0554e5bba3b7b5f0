// The station's state as the API and the metrics give it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "status_model.hpp"

namespace kvat::status {

// JSON: recipe, paused, writers (the tiles), counters, shift, day and the latest failures.
std::string status_json(const Snapshot &snapshot);
// JSON: {"records": [...]}, newest first.
std::string records_json(const std::vector<std::shared_ptr<const Record>> &records);
// The Prometheus text exposition format.
std::string metrics_text(const Snapshot &snapshot);
// UTC, to the second: 2026-12-21T10:40:37Z.
std::string utc_text(WallClock::time_point t);

} // namespace kvat::status
