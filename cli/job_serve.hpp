// `kvat job run --cycle --serve`: the cycle with the station's live status served over HTTP.
#pragma once

#include <string>

#include "console.hpp"
#include "job_run.hpp"

namespace kvat {

struct ServeOptions {
    std::string address;    // [ADDR:]PORT
    std::string token_file; // empty: the token comes from KVAT_SERVE_TOKEN, if set
    std::string shifts;     // HH:MM,...; empty: 06:00,14:00,22:00
    std::string cert_file;  // with key_file: HTTPS
    std::string key_file;
};

// Starts the server, runs the cycle and stops the server after it; throws CommandError (usage)
// for an address, token or shift list it cannot take, before any writer is touched.
int run_job_served(JobRunOptions options, const ServeOptions &serve, Console &console);

} // namespace kvat
