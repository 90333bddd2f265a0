// Key names for Tab completion: the names this session has seen (typed
// where a key goes, and in the replies of commands that list keys) and,
// when the keycompletion preference is on, the server's names under the
// typed prefix, asked for with one short SCAN.
#pragma once

#include "hivorn/hivorn.h"
#include "hivorn/sds.h"
#include "lineedit/linenoise.h"

// Whether the argument at `index` (0 for the first after the command name)
// is a key name, according to a synopsis such as "key [key ...] timeout".
// Positions after an optional part that does not repeat are not known and
// count as no key.
bool cliArgumentIsKey(const char *params, int index);

// Remembers the key names among the words of a typed command.
void cliNoteTypedKeys(int argc, hisds *argv);
// Remembers the key names listed by a reply of KEYS, SCAN, RANDOMKEY or
// CLUSTER GETKEYSINSLOT sent as argv.
void cliNoteReplyKeys(int argc, hisds *argv, const vornReply *reply);

// Tab: when the command table puts a key where the last word of buf is
// being typed, offers the key names that begin with it and returns true;
// otherwise offers nothing and returns false.
bool cliCompleteKeyName(const char *buf, linenoiseCompletions *lc);

// Forgets the names seen so far.
void cliForgetKeyNames(void);
