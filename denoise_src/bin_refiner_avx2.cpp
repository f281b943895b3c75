// SPDX-License-Identifier: BSD-3-Clause
// The refiner's per-bin steps eight lanes wide, compiled for AVX2 (the levels from AVX2 up).
#include "bin_refiner_steps.h"

namespace engine {

const RefinerSteps kRefinerSteps8 = refiner::stepsOf<simd::F8>();

}  // namespace engine
