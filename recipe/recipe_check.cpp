/*
 * Finds the mistakes that show up once a recipe's steps are seen together. Checker walks the steps
 * a single time in recipe order and tests each against what the earlier ones left behind: whether
 * a connect came, which ranges were written and by whom, which list file feeds which serial step.
 * A step's own writes join that state as it is checked, so the walk must keep the order of the
 * recipe. A last pass looks for input files that no step names. Findings are added to the caller's
 * Problems, and the walk goes on after each.
 */
#include "recipe_check.hpp"

#include <map>
#include <set>

namespace kvat::recipe {

namespace {

// A kind not listed here falls to the default and passes without a connect step, so a new StepKind
// that works on the target has to be added by hand.
bool needs_target(StepKind kind) {
    switch (kind) {
    case StepKind::Erase:
    case StepKind::Write:
    case StepKind::Verify:
    case StepKind::OptionBytesCheck:
    case StepKind::OptionBytesWrite:
    case StepKind::Serial:
        return true;
    default:
        return false;
    }
}

// Bytes that a step left on the board, to check what later steps do to them.
struct Written {
    Range range;
    std::string by; // "step[3]"
    std::string what;
    // Set for a serial number. Verifying an image over such bytes is a problem, while an overlap
    // with bytes of an image can be permitted by the serial step.
    bool serial;
};

class Checker {
public:
    Checker(const Recipe &recipe, Problems &problems) : recipe_(recipe), problems_(problems) {}

    void run() {
        for (const Step &step : recipe_.steps) {
            check_order(step);
            const std::vector<Range> ranges = step_ranges(step);
            check_flash(step, ranges);
            check_overlaps(step, ranges);
        }
        check_files_used();
    }

private:
    // Write and verify take their ranges from the image, the other kinds from the step itself.
    // Kinds without addresses, such as config, give an empty list, which check_flash() lets pass.
    std::vector<Range> step_ranges(const Step &step) const {
        if (step.kind == StepKind::Write || step.kind == StepKind::Verify) {
            return recipe_.file(step.file).ranges;
        }
        return step.ranges;
    }

    void check_order(const Step &step) {
        if (needs_target(step.kind) && !connected_) {
            problems_.add(step.where, std::string(step_name(step.kind)) +
                                          " needs the target connected: put a connect step "
                                          "before it");
        }
        // Updated after the test and never cleared: one connect serves all steps behind it.
        connected_ = connected_ || step.kind == StepKind::Connect;
    }

    void check_flash(const Step &step, const std::vector<Range> &ranges) {
        if (ranges.empty()) {
            return;
        }
        if (!recipe_.flash) {
            // Without a flash range every step with addresses would fail alike, so the first one
            // speaks for all.
            if (!told_no_flash_) {
                problems_.add(step.where, std::string(step_name(step.kind)) +
                                              " needs [target] flash, the range its addresses "
                                              "must stay in");
            }
            told_no_flash_ = true;
            return;
        }
        for (const Range &range : ranges) {
            // With flash 0x08000000 of length 0x10000, a range at 0x0800FF00 of length 0x200 ends
            // at 0x08010100, past 0x08010000, and is reported.
            if (!recipe_.flash->contains(range)) {
                problems_.add(step.where, range_text(range) + " is not inside the flash, " +
                                              range_text(*recipe_.flash));
            }
        }
    }

    void check_overlaps(const Step &step, const std::vector<Range> &ranges) {
        switch (step.kind) {
        case StepKind::Erase:
            check_erase(step);
            break;
        case StepKind::Write:
            for (const Range &range : ranges) {
                for (const Written &earlier : overlapping(range)) {
                    problems_.add(step.where, "image \"" + step.file + "\" " + range_text(range) +
                                                  " overlaps " + earlier.what + " written by " +
                                                  earlier.by);
                }
                // Recorded inside the loop, so the next range of the same image is compared with
                // this one too.
                written_.push_back({range, step.where.field, "image \"" + step.file + "\"", false});
            }
            break;
        case StepKind::Verify:
            for (const Range &range : ranges) {
                for (const Written &earlier : overlapping(range)) {
                    // Other images may overlap here without a message. A serial number differs
                    // from the image's bytes at its place, so such a verify has to come before the
                    // serial step.
                    if (earlier.serial) {
                        problems_.add(step.where, "would compare " + earlier.what + " written by " +
                                                      earlier.by + " with image \"" + step.file +
                                                      "\"");
                    }
                }
            }
            break;
        case StepKind::Serial:
            check_serial(step);
            break;
        default:
            break;
        }
    }

    void check_erase(const Step &step) {
        for (size_t i = 0; i < step.ranges.size(); ++i) {
            // With j below i each pair is compared once and a range never with itself. The message
            // counts from 1, as the recipe's field paths do.
            for (size_t j = 0; j < i; ++j) {
                if (step.ranges[i].overlaps(step.ranges[j])) {
                    problems_.add(step.where, "ranges[" + std::to_string(i + 1) +
                                                  "] overlaps ranges[" + std::to_string(j + 1) +
                                                  "]");
                }
            }
            // Erasing bytes that an earlier step wrote is refused, so entries are not taken out of
            // written_ here.
            for (const Written &earlier : overlapping(step.ranges[i])) {
                problems_.add(step.where, range_text(step.ranges[i]) + " erases " + earlier.what +
                                              " written by " + earlier.by);
            }
        }
    }

    void check_serial(const Step &step) {
        // Relies on read_serial() having set exactly one range; front() on an empty list would be
        // undefined.
        const Range &range = step.ranges.front();
        for (const Written &earlier : overlapping(range)) {
            // Two serial numbers may not share bytes, whatever overlap says: the option covers
            // images alone.
            if (earlier.serial) {
                problems_.add(step.where, range_text(range) + " overlaps " + earlier.what +
                                              " written by " + earlier.by);
            } else if (!step.serial.overlap_allowed) {
                problems_.add(step.where, range_text(range) + " overlaps " + earlier.what +
                                              " written by " + earlier.by +
                                              "; set overlap = true if the image leaves it blank");
            }
        }
        written_.push_back({range, step.where.field, "the serial number", true});
        // A list is one pool of numbers: two steps drawing from it would leave open which of
        // them a number went to.
        const std::string &list = step.serial.list_file;
        if (list.empty()) {
            return;
        }
        // emplace() leaves an existing entry as it is, so on a repeat earlier->second still names
        // the first step fed by this list.
        const auto [earlier, added] = lists_.emplace(list, step.where.field);
        if (!added) {
            problems_.add(step.where, "list \"" + list + "\" feeds " + earlier->second +
                                          " already; give each serial step a list of its own");
        }
    }

    std::vector<Written> overlapping(const Range &range) const {
        std::vector<Written> found;
        for (const Written &earlier : written_) {
            if (earlier.range.overlaps(range)) {
                found.push_back(earlier);
            }
        }
        return found;
    }

    void check_files_used() {
        std::set<std::string> used;
        for (const Step &step : recipe_.steps) {
            used.insert(step.file);
            used.insert(step.serial.list_file);
        }
        for (const auto &[key, file] : recipe_.files) {
            if (!used.contains(key)) {
                problems_.add(Where{file.where.line, file.where.column, "files." + key},
                              "no step uses this file");
            }
        }
    }

    const Recipe &recipe_;
    Problems &problems_;
    bool connected_ = false;
    bool told_no_flash_ = false;
    std::vector<Written> written_;
    std::map<std::string, std::string> lists_; // list file -> the step it feeds
};

} // namespace

void check_recipe(const Recipe &recipe, Problems &problems) {
    Checker(recipe, problems).run();
}

} // namespace kvat::recipe
