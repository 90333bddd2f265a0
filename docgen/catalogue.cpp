/*
 * Builds the documentation catalogue from three tables of the client. The option table becomes
 * option docs, the help table is reduced to unique lower-case first words, and the cluster manager
 * definitions keep their name and synopsis; the version text is added too. valueKind, joinedHelp
 * and optionsOfKind only read a catalogue, so loadCatalogue runs first.
 */
#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "cli/help_table.h"
#include "cluster/commands.h"
#include "cli/options.h"
#include "hivorn/sds.h"
#include "option_rows.h"

Catalogue loadCatalogue() {
    Catalogue c;
    c.options = cliOptionDocs(vornOptionTable);
    std::set<std::string> seen;
    for (const struct commandHelp &h : commandHelp) {
        std::string word = h.name;
        // Keeps the word before the first space. "CLIENT KILL" and "CLIENT LIST" both give
        // "client", and the set lets it through once, in first-seen order.
        word = word.substr(0, word.find(' '));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (seen.insert(word).second) c.commands.push_back(word);
    }
    for (int i = 0; i < clusterManagerCommandsCount; i++) {
        const clusterManagerCommandDef &d = clusterManagerCommands[i];
        // A null synopsis is stored as an empty string.
        c.cluster.push_back({d.name, d.args ? d.args : ""});
    }
    hisds v = cliVersion();
    c.version = v;
    // The version string is copied into the catalogue before the library string is freed.
    hi_sdsfree(v);
    return c;
}

ValueKind valueKind(const cliOptionDoc &o) {
    switch (o.arg) {
    case cliArg::None:
        return ValueKind::None;
    case cliArg::File:
        return ValueKind::File;
    case cliArg::Directory:
        return ValueKind::Directory;
    case cliArg::Host:
        return ValueKind::Host;
    case cliArg::Command:
        return ValueKind::ClusterCommand;
    default:
        // Any argument kind not listed maps to Other.
        return ValueKind::Other;
    }
}

std::string joinedHelp(const cliOptionDoc &o) {
    std::string text;
    for (const std::string &l : o.lines) {
        // Lines are joined with one space each; an option with no lines gives an empty text.
        if (!text.empty()) text += ' ';
        text += l;
    }
    return text;
}

std::vector<std::string> optionsOfKind(const Catalogue &c, ValueKind kind) {
    std::vector<std::string> names;
    for (const cliOptionDoc &o : c.options)
        if (valueKind(o) == kind) names.push_back(o.name);
    return names;
}
