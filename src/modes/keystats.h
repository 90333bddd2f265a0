// --keystats: one walk that gathers, per type, the key count, the sizes and
// the memory with their percentiles and biggest keys; the top keys by
// memory and by size; and memory by key pattern.
#pragma once

// --keystats; never returns.
[[noreturn]] void keyStatsMode(void);
