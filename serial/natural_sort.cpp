/*
 * Compares two names from left to right with one position in each: where both have digits the
 * whole runs are compared by value, otherwise single characters. Runs are not converted to
 * integers, so long ones cannot overflow.
 */
#include <cctype>
#include <string>

#include "serial_platform.hpp"

namespace serial {

namespace detail {

bool natural_less(const std::string &a, const std::string &b) {
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t i_end = i;
            size_t j_end = j;
            while (i_end < a.size() && digit(a[i_end])) {
                ++i_end;
            }
            while (j_end < b.size() && digit(b[j_end])) {
                ++j_end;
            }
            // Compare the runs without leading zeros: first by length, then digit by digit.
            size_t i_lead = i;
            size_t j_lead = j;
            // Keeps the last digit, so 0 and 00 both reduce to 0.
            while (i_lead + 1 < i_end && a[i_lead] == '0') {
                ++i_lead;
            }
            while (j_lead + 1 < j_end && b[j_lead] == '0') {
                ++j_lead;
            }
            // The longer run is the larger number: COM2 has 1 digit against 2 in COM10 and goes
            // first.
            if (i_end - i_lead != j_end - j_lead) {
                return i_end - i_lead < j_end - j_lead;
            }
            const int order = a.compare(i_lead, i_end - i_lead, b, j_lead, j_end - j_lead);
            if (order != 0) {
                return order < 0;
            }
            i = i_end;
            j = j_end;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    if (a.size() - i != b.size() - j) {
        return a.size() - i < b.size() - j;
    }
    // Names equal by value still need a fixed order: COM02 goes before COM2.
    return a < b;
}

} // namespace detail

} // namespace serial
