/*
 * Prints each option name, adding " value" when it takes an argument.
 */
#include "writers.h"

void writeOptionNames(std::ostream &out, const Catalogue &c) {
    for (const cliOptionDoc &o : c.options)
        out << o.name << (o.arg == cliArg::None ? "" : " value") << "\n";
}
