#include "engine/fft_wisdom.h"

#include <fftw3.h>

namespace ritmora::engine {

// The 2048-point real forward transform, input and output aligned, out of place (FFTW 3.3.10,
// x86-64 with AVX).
const char* const WINDOW_FFT_WISDOM = R"((fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf
  (fftwf_codelet_r2cfII_8 2 #x11048 #x11048 #x0 #x9b71d905 #x7d7faf81 #x09c45860 #x2a522386)
  (fftwf_codelet_hc2cfdftv_8_sse2 0 #x11048 #x11048 #x0 #xc447d79d #x3bb36c12 #x2e7c8386 #xc241521c)
  (fftwf_codelet_t2fv_4_avx 0 #x11048 #x11048 #x0 #xb0bde699 #x3baa1ac0 #xdbbed5b2 #x3b1456c3)
  (fftwf_codelet_r2cf_8 2 #x11048 #x11048 #x0 #xa8e723ad #x5577b756 #x19ace181 #xf0b6f4b2)
  (fftwf_dft_vrank_geq1_register 0 #x11048 #x11048 #x0 #x1d5f8951 #x83ff8a7f #x97795bcc #x27178c7e)
  (fftwf_codelet_n2fv_64_avx 0 #x11048 #x11048 #x0 #xdae94766 #xa548e347 #x8a9a261b #xff2066cd)
)
)";

void import_fft_wisdom() {
    static bool imported = false;
    if (imported) return;
    imported = true;
    fftwf_import_wisdom_from_string(WINDOW_FFT_WISDOM);  // refused as a whole when it does not fit this FFTW
}

}  // namespace ritmora::engine
