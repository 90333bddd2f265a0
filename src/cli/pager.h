// Replies taller than the window, shown through the user's pager.
#pragma once

#include <cstddef>

// True when a reply should go through the pager: paging is on and the
// session is at a terminal, outside a MONITOR or subscription stream.
bool cliPagerWanted(void);

// Sends the whole text to the pager when it is taller than the window.
// Returns false when it did not (shorter text, or a pager that could not be
// started); the caller then prints the text itself.
bool cliPageText(const char *text, size_t len);

// Milliseconds spent in the pager so far: reading a reply is not part of
// the time its command took.
long long cliTimeInPager(void);

// The rows a text takes on a window `cols` wide (a long line wraps).
size_t cliTextRows(const char *text, size_t len, size_t cols);
