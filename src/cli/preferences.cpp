/*
 * Setting, listing and help all walk one table that ties each ":set" word to an int member of
 * cliPreferences through a pointer to member, with texts for its on and off states.
 * cliSetPreferenceWord writes into the shared pref object, which the listing then reads.
 */
#include "cli/preferences.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cli/config.h"

bool cliAtTerminal = false;

namespace {

struct Preference {
    const char *name; // ":set name" turns it on, ":set noname" off
    int cliPreferences::*field;
    const char *on;  // what it does when on
    const char *off; // and when off
};

const Preference preferences[] = {
    {"hints", &cliPreferences::hints, "enable online hints", "disable online hints"},
    {"keycompletion", &cliPreferences::keycompletion, "Tab also asks the server for key names",
     "Tab offers only key names seen in this session"},
    {"confirm", &cliPreferences::confirm, "ask before FLUSHALL, SHUTDOWN, CONFIG SET and the like",
     "run every command without asking"},
    {"pager", &cliPreferences::pager, "show replies taller than the window through $PAGER",
     "print every reply straight to the terminal"},
};

} // namespace

bool cliSetPreferenceWord(const char *word) {
    // No preference name begins with "no": "nohints" can only mean off.
    bool value = strncasecmp(word, "no", 2) != 0;
    // "nopager" gives value false and name "pager"; "pager" keeps the word whole; "no" alone
    // leaves an empty name that matches no row, so false is returned.
    const char *name = value ? word : word + 2;
    for (const Preference &p : preferences)
        if (strcasecmp(name, p.name) == 0) {
            // Stores 0 or 1, never the word's text.
            pref.*p.field = value ? 1 : 0;
            return true;
        }
    return false;
}

void cliListPreferences(void) {
    for (const Preference &p : preferences) {
        int on = pref.*p.field;
        printf("%-14s %-4s %s", p.name, on ? "on" : "off", on ? p.on : p.off);
        // Only the pager row adds the command it would run.
        if (p.field == &cliPreferences::pager) printf(" (%s)", cliPagerCommand());
        printf("\n");
    }
}

void cliOutputPreferencesHelp(void) {
    printf("To set vorn-cli preferences:\n");
    for (const Preference &p : preferences) {
        printf("      \":set %s\" %s\n", p.name, p.on);
        printf("      \":set no%s\" %s\n", p.name, p.off);
    }
    printf("\":set\" alone lists them with their values.\n"
           "Set your preferences in ~/.vornclirc\n");
}

const char *cliPagerCommand(void) {
    const char *pager = getenv("PAGER");
    // An empty $PAGER counts as unset.
    return pager != nullptr && *pager != '\0' ? pager : "less -FRX";
}
