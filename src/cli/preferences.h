// The shell's preferences beyond argument hints: key-name lookups on Tab,
// confirmation of dangerous commands and the pager, with the ":set" words
// that switch them and the listing of all of them.
#pragma once

// True while an interactive session runs with both standard input and
// standard output at a terminal; only then do the shell's conveniences
// (confirmation, pager, Ctrl-C cancelling a command, key names) apply.
extern bool cliAtTerminal;

// Applies ":set <word>" for a preference word such as "pager" or
// "nopager". Returns false for a word that names no preference.
bool cliSetPreferenceWord(const char *word);

// ":set" alone: every preference and its value, on standard output.
void cliListPreferences(void);

// "help :set": the preference words and what they do.
void cliOutputPreferencesHelp(void);

// The command the pager runs: $PAGER, or "less -FRX" when unset or empty.
const char *cliPagerCommand(void);
