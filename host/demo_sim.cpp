// kvat-demo-sim: the program as it runs on a real machine, with the port list replaced by the
// pseudo-terminals of simulated writers. Everything from the port list on is the real path.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "serial_port.hpp"
#include "serial_port_app.hpp"
#include "writer_sim.hpp"

namespace {

const char usage[] =
    "usage: kvat-demo-sim [--ports N] [--fault NAME[=ARGS]]... [--writer-fault K NAME[=ARGS]]...\n"
    "Runs kvat-demo against N simulated writers (1). --fault applies to every writer,\n"
    "--writer-fault to writer K (from 1) only.\n"
    "Faults:\n";

// Faults collected from the command line. A writer gets the common ones first and then its own,
// each group in the order given: "--fault A --writer-fault 2 B" gives writer 1 the list A and
// writer 2 the list A, B.
struct Arguments {
    int ports = 1;
    std::vector<sim::Fault> common;
    std::vector<std::pair<int, sim::Fault>> own;

    sim::Options options_for(int writer) const {
        sim::Options options;
        options.faults = common;
        for (const auto &[k, fault] : own) {
            if (k == writer) {
                options.faults.push_back(fault);
            }
        }
        return options;
    }
};

// Each option takes its values by advancing i, so the loop resumes after them. An option whose
// values are cut off fails its length check and lands in the usage branch like an unknown word,
// with exit status 2.
Arguments parse(int argc, char **argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ports" && i + 1 < argc) {
            // atoi yields 0 for text that is no number, and the range check below then rejects it.
            args.ports = std::atoi(argv[++i]);
        } else if (arg == "--fault" && i + 1 < argc) {
            args.common.push_back(sim::Options::parse_fault(argv[++i]));
        } else if (arg == "--writer-fault" && i + 2 < argc) {
            const int k = std::atoi(argv[++i]);
            args.own.emplace_back(k, sim::Options::parse_fault(argv[++i]));
        } else {
            std::fprintf(stderr, "%s%s", usage, sim::Options::fault_help());
            std::exit(arg == "--help" ? 0 : 2);
        }
    }
    if (args.ports < 1 || args.ports > 16) {
        throw std::invalid_argument("--ports takes 1 to 16");
    }
    return args;
}

} // namespace

int main(int argc, char **argv) {
    // Declared outside the try block because the writers must stay alive until the run is over and
    // the port is closed.
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<serial::SerialPortInfo> ports;
    try {
        const Arguments args = parse(argc, argv);
        for (int i = 0; i < args.ports; ++i) {
            auto writer = std::make_unique<sim::WriterSim>(args.options_for(i + 1));
            writer->start();
            // Writers are numbered from 1 on the command line but from 0 in this loop, hence the i
            // + 1 above.
            ports.push_back({writer->slave_path(), "Kelvrano writer simulator"});
            writers.push_back(std::move(writer));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvat-demo-sim: %s\n", e.what());
        return 2;
    }
    // The lambda holds its own copy of the list, so every call returns the same ports whatever
    // happens to the local vector.
    serial::set_port_lister([ports] { return ports; });

    print_banner();
    const int result = host_app.run(false, serial_write, nullptr);
    // The simulated writers go away with main; close the port first so that is no unplug.
    host_app.close_port();
    return result;
}
