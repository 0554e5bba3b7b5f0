/*
 * Calls kvat::run_kvat directly with C-style arguments and output streams of the caller's
 * choosing. One entry point collects both streams through temporary files and returns them as
 * strings with the exit code; the other writes to named files line by line, so that they can be
 * read during the run.
 */
#include "kvat_run.hpp"

#include "app.hpp"

namespace kvat_test {

namespace {

std::string contents(FILE *file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(file);
    return text;
}

} // namespace

KvatRun run_kvat(std::vector<std::string> args) {
    // The name goes in before any c_str() is taken: a later insert would move the strings and
    // leave argv dangling.
    args.insert(args.begin(), "kvat");
    std::vector<const char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    KvatRun run;
    run.exit_code = kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), out, err);
    run.out = contents(out);
    run.err = contents(err);
    return run;
}

int run_kvat_to_files(const std::vector<std::string> &args, const std::string &out,
                      const std::string &err) {
    std::vector<const char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(arg.c_str());
    }
    FILE *out_file = std::fopen(out.c_str(), "w");
    FILE *err_file = std::fopen(err.c_str(), "w");
    // Buffering has to be set before the first write. With full buffering a watcher would see
    // nothing until the buffer filled or the file was closed.
    setvbuf(out_file, nullptr, _IOLBF, 0);
    setvbuf(err_file, nullptr, _IOLBF, 0);
    const int exit_code =
        kvat::run_kvat(static_cast<int>(argv.size()), argv.data(), out_file, err_file);
    std::fclose(out_file);
    std::fclose(err_file);
    return exit_code;
}

} // namespace kvat_test
