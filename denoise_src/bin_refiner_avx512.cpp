// SPDX-License-Identifier: BSD-3-Clause
// The refiner's per-bin steps sixteen lanes wide, compiled for the AVX-512 level.
#include "bin_refiner_steps.h"

namespace engine {

const RefinerSteps kRefinerSteps16 = refiner::stepsOf<simd::F16>();

}  // namespace engine
