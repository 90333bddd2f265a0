// The latency modes: PING round trips (plain, in ranges, as a spectrum) and
// the intrinsic latency of the client host itself.
#pragma once

#include <csignal>
#include <cstdint>

#include "modes/histogram.h"

// One bucket of the latency spectrum.
struct distsamples {
    int64_t max;   // inclusive upper bound in microseconds; 0 marks the last bucket
    int64_t count; // samples of the current interval
    int character; // printed for the bucket
};

// Set by the SIGINT handler of the intrinsic-latency test.
extern volatile sig_atomic_t force_cancel_loop;

// --latency / --latency-history; never returns.
[[noreturn]] void latencyMode(void);
// --latency-dist; never returns.
[[noreturn]] void latencyDistMode(void);
// --intrinsic-latency; never returns.
[[noreturn]] void intrinsicLatencyMode(void);

// One summary in the current output form (redrawn line, raw, CSV or
// JSON), with the --percentiles of samples when given.
void latencyModePrint(int64_t min, int64_t max, double avg, int64_t count,
                      const ValueHistogram *samples = nullptr);
void showLatencyDistLegend(void);
// One spectrum row of tot samples; clears the bucket counts.
void showLatencyDistSamples(distsamples *samples, int64_t tot);
// The bucket a sample of latency_us falls into.
int latencyDistBucket(const distsamples *samples, int64_t latency_us);
void intrinsicLatencyModeStop(int s);

// Colour palettes of the spectrum: xterm 256-colour indexes, from "no
// samples" to "most samples".
extern int spectrum_palette_color[];
extern int spectrum_palette_color_size;
extern int spectrum_palette_mono[];
extern int spectrum_palette_mono_size;

// The palette in use: the colour one unless --mono was given or colours are
// off; the spectrum mode picks it with latencySelectPalette.
extern int *spectrum_palette;
extern int spectrum_palette_size;
void latencySelectPalette(bool grey);

// The 31 buckets of the spectrum, counts at 0.
extern const distsamples latency_dist_template[31];
