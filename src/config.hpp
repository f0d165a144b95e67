// What every file of the library is compiled under: the printed digits are
// those of plain IEEE single- and double-precision arithmetic.
#pragma once

#include <cfloat>

#if defined(__FAST_MATH__)
#error "vontral prints IEEE single-precision results: build it without -ffast-math"
#endif
#if FLT_EVAL_METHOD != 0
#error "vontral needs float arithmetic evaluated in float (use SSE, not x87)"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF  // g++ ignores the pragma: it is given -ffp-contract=off
#endif
