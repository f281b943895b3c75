// SPDX-License-Identifier: BSD-3-Clause
// Replaces the global operator new of the test binary so a test can count heap
// allocations made between start and stop.
#ifndef TR_AUDIODENOISE_TESTS_ALLOC_COUNTER_H
#define TR_AUDIODENOISE_TESTS_ALLOC_COUNTER_H

namespace trtest {

void startCountingAllocations();
int stopCountingAllocations();  // allocations since start

}  // namespace trtest

#endif
