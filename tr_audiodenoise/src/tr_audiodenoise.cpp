// SPDX-License-Identifier: BSD-3-Clause
// The four exported functions of the inference library.
#include "tr_audiodenoise.h"

#include "instance.h"
#include "network.h"

extern "C" {

// C entry points that map an opaque handle to a tr::Network: create fills it, apply and reset cast
// it back and forward the call, destroy deletes the network and nulls the caller's variable. Null
// pointers are refused here with kErrArgument, because apply() takes raw buffers and has no status
// to return.
TR_API int32_t TR_CALL TR_Create_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle, int32_t modelCount,
                                                  const char* const* modelPaths) {
    if (handle == nullptr) return tr::kErrArgument;
    tr::Network* net = nullptr;
    const tr::Status st = tr::createNetwork(modelCount, modelPaths, &net);
    *handle = net;
    return st;
}

TR_API int32_t TR_CALL TR_Apply_AudioDenoise_Cpu(TR_AudioDenoiseHandle handle, const float* features, float* gains) {
    if (handle == nullptr || features == nullptr || gains == nullptr) return tr::kErrArgument;
    static_cast<tr::Network*>(handle)->apply(features, gains);
    return tr::kOk;
}

TR_API int32_t TR_CALL TR_Reset_LSTM_State(TR_AudioDenoiseHandle handle) {
    if (handle == nullptr) return tr::kErrArgument;
    static_cast<tr::Network*>(handle)->reset();
    return tr::kOk;
}

TR_API int32_t TR_CALL TR_Destory_AudioDenoise_Cpu(TR_AudioDenoiseHandle* handle) {
    if (handle == nullptr) return tr::kOk;
    // Deleting null is a no-op, so a second destroy through the same variable still returns kOk.
    delete static_cast<tr::Network*>(*handle);
    *handle = nullptr;
    return tr::kOk;
}

}  // extern "C"
