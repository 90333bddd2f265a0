// The generated documents, each written to a stream.
#pragma once

#include <ostream>

#include "catalogue.h"

void writeManPage(std::ostream &out, const Catalogue &c);
void writeBashCompletion(std::ostream &out, const Catalogue &c);
void writeZshCompletion(std::ostream &out, const Catalogue &c);
void writeFishCompletion(std::ostream &out, const Catalogue &c);
// Every option of the rows, one a line, followed by " value" when a word
// follows it: what the tests check the parser and the documents against.
void writeOptionNames(std::ostream &out, const Catalogue &c);
