// How far the library's output lags its input, in host samples, at a given host rate.
#ifndef AUDIODENOISE_TOOLS_CHAIN_DELAY_H
#define AUDIODENOISE_TOOLS_CHAIN_DELAY_H

#include <cstdint>

namespace tool {

// Exact lag of the host -> 16 kHz -> pipeline -> host chain, in host samples; fractional at
// rates that are not whole multiples or divisors of 16 kHz (44.1 kHz: 1499.2). Negative when
// the converters for the rate cannot be created.
double chainDelay(int32_t hostRate);

// The whole number of host samples the tool drops from the start of the output.
int64_t compensationSamples(int32_t hostRate);

}  // namespace tool

#endif
