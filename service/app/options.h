// The service's options as one table: the parser, --help and the documentation tests read it.
#ifndef BVS_OPTIONS_H
#define BVS_OPTIONS_H

#include <cstddef>
#include <string>

#include "app/service.h"

// One command-line option. A plain one names its field; the others convert or set more than one
// field, so they bring a setter and (for the default shown) a getter.
struct option_row {
    const char *name;             // "--http-port"
    const char *value = nullptr;  // its value's form in the help ("N", "ADDR"); null: a flag
    long low = 0, high = -1;      // range of a number; low > high: not a number
    const char *help = "";        // what it does, lines split by '\n'
    const char *fixed_default = nullptr;  // shown instead of the field's value; "" shows none
    const char *refused = nullptr;        // what a refused value should have been, when not plain
    int service_options::*number = nullptr;
    std::string service_options::*text = nullptr;
    // false when the value is refused; number is the value read when the row has a range
    bool (*set)(service_options *options, const char *value, long number) = nullptr;
    long (*get)(const service_options &options) = nullptr;  // a setter's number, for the default
    bool is_number() const { return low <= high; }
};

// Every option, in the order --help lists them.
const option_row *option_table(size_t *count);
// What --help shows as the row's default ("80", "off"); empty when it shows none.
std::string option_default(const option_row &row);
// Overwrites the password of every --add-member value in argv with 'x's, walking argv as the
// parser does, so a member given anywhere (even after an option whose value looks like one)
// leaves the process list.
void scrub_member_passwords(int argc, char **argv);

#endif
