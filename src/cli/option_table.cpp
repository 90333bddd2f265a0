/*
 * Finds rows by exact, case-sensitive name across a table's groups, and lists them for the
 * documents. Groups are searched in order, so when two groups hold the same name the row in the
 * earlier group wins. The document list walks the sections in a fixed order, and within each
 * section the rows group by group.
 */
#include "cli/option_table.h"

#include <cstring>

const cliOptionRow *cliOptionRows::find(const char *name) const {
    for (const cliOptionRow &row : *this)
        if (!strcmp(row.name, name)) return &row;
    return nullptr;
}

const cliOptionRow *cliOptionTable::find(const char *name) const {
    for (size_t g = 0; g < ngroups; g++)
        if (const cliOptionRow *row = groups[g]->find(name)) return row;
    return nullptr;
}

std::vector<const cliOptionRow *> cliOptionTable::section(cliOptionSection s) const {
    std::vector<const cliOptionRow *> rows;
    for (size_t g = 0; g < ngroups; g++)
        for (const cliOptionRow &row : *groups[g])
            if (row.section == s) rows.push_back(&row);
    return rows;
}

std::vector<cliOptionDoc> cliOptionDocs(const cliOptionTable &table) {
    std::vector<cliOptionDoc> docs;
    for (cliOptionSection s :
         {CLI_OPTION_SCREEN, CLI_OPTION_ADDITIONAL, CLI_OPTION_OTHER, CLI_OPTION_CLUSTER}) {
        for (const cliOptionRow *row : table.section(s)) {
            // A row without a placeholder gets an empty value, which the documents read as a
            // switch. Help lines are taken up to the first null, and empty ones are dropped.
            cliOptionDoc d{row->name, row->placeholder ? row->placeholder : "", {}, s, row->arg};
            for (const char *line : row->help) {
                if (line == nullptr) break;
                if (*line != '\0') d.lines.push_back(line); // "" breaks a long form
            }
            docs.push_back(d);
        }
    }
    return docs;
}
