#pragma once
// FFTW wisdom built into the program: the plan of the analysis window's transform, found once by
// FFTW's patient planner (bench/fft_plans measures it and prints a new one). Imported before the
// first plan, it gives every run the same plan, about twice as fast as the estimated one; where
// its codelets are missing (another FFTW build, a processor without them) FFTW ignores it and
// plans by estimate.
// Thread contract: call with fftw_planner_mutex() held (FFTW's planner is not thread-safe).

namespace ritmora::engine {

// The wisdom text (FFTW's own format) of the single-precision transforms.
extern const char* const WINDOW_FFT_WISDOM;

// Imports WINDOW_FFT_WISDOM into FFTW's single-precision planner, once per process.
void import_fft_wisdom();

}  // namespace ritmora::engine
