// SPDX-License-Identifier: BSD-3-Clause
// The DLL as a Windows host meets it: loaded with LoadLibraryW, every export found by
// its plain name and called through a cdecl pointer of the exact parameter types, a
// cdecl log callback, threads made with CreateThread. Nothing here links the library or
// includes its header, so the test holds the binary interface, not the declarations.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../golden/golden_stream.h"

#if !defined(HOST_MODEL) || !defined(HOST_GOLDEN_FILE)
#error "HOST_MODEL and HOST_GOLDEN_FILE must be defined"
#endif

namespace {

using LogFn = void(__cdecl*)(const char*);
using NetInitFn = int32_t(__cdecl*)(const char*);
using NetInitByBufferFn = int32_t(__cdecl*)(const void*, int32_t);
using NoArgFn = int32_t(__cdecl*)();
using NetRunFn = int32_t(__cdecl*)(const int16_t*, int32_t, int32_t, int32_t, int64_t, int16_t*);
using SwitchFn = int32_t(__cdecl*)(int32_t);
using GetFloatFn = float(__cdecl*)();
using SetFloatFn = int32_t(__cdecl*)(float);
using RegisterFn = int32_t(__cdecl*)(LogFn);
using TableFn = int32_t(__cdecl*)(void* const*);
using ApplyFn = int32_t(__cdecl*)(int16_t*, int32_t, int32_t, int32_t, int64_t);

const char* const kExports[] = {
    "NET_Init",
    "NET_Init_By_Buffer",
    "NET_Run",
    "NET_UnInit",
    "NET_Reset",
    "NET_Reset_Lstm_State",
    "NET_AudioDenoiseSwitch",
    "NET_GetMaskValue",
    "NET_SetMaskValue",
    "NET_RegisterAudioDenoiseLogCallback",
    "NET_setAddressOfTarvo",
    "AudioDenoiseStart",
    "AudioDenoiseApply",
    "AudioDenoiseStop",
    "AudioDenoiseRelease",
    "SetDenoiseThr",
    "GetDenoiseThr",
    "RegisterAudioDenoiseLogCallback",
};

HMODULE g_dll = nullptr;

FARPROC address(const char* name) { return GetProcAddress(g_dll, name); }

template <typename Fn>
Fn get(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(address(name)));
}

// Messages that reached the host, kept under a Windows critical section.
CRITICAL_SECTION g_logGuard;
std::vector<std::string> g_log;

void __cdecl keep(const char* message) {
    EnterCriticalSection(&g_logGuard);
    g_log.emplace_back(message);
    LeaveCriticalSection(&g_logGuard);
}

std::vector<std::string> logged() {
    EnterCriticalSection(&g_logGuard);
    std::vector<std::string> copy = g_log;
    g_log.clear();
    LeaveCriticalSection(&g_logGuard);
    return copy;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class Host : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitializeCriticalSection(&g_logGuard);
        g_dll = LoadLibraryW(L"audiodenoise.dll");
    }
    static void TearDownTestSuite() {
        if (g_dll != nullptr) FreeLibrary(g_dll);
        g_dll = nullptr;
        DeleteCriticalSection(&g_logGuard);
    }
    void SetUp() override {
        ASSERT_NE(g_dll, nullptr) << "LoadLibraryW(audiodenoise.dll) failed, error " << GetLastError();
        for (const char* name : kExports) ASSERT_NE(address(name), nullptr) << name;
        get<RegisterFn>("NET_RegisterAudioDenoiseLogCallback")(&keep);
        logged();
    }
    void TearDown() override {
        if (g_dll == nullptr) return;
        get<NoArgFn>("AudioDenoiseRelease")();
        get<NoArgFn>("NET_UnInit")();
    }
};

// The stack conventions of 32-bit x86 (cdecl against stdcall); 64-bit Windows has one
// calling convention, so there is nothing to tell apart.
#if defined(__i386__)
// Calls fn with the given 32-bit stack words (first parameter lowest) from a 16-byte
// aligned stack and reports how many bytes the callee removed: 0 for cdecl, where the
// caller cleans up, 4 per word for stdcall.
int32_t bytesRemovedByCallee(const void* fn, const uint32_t* words, uint32_t count, int32_t* result) {
    uint32_t eax = (16u - (4u * count) % 16u) % 16u;  // padding, then the result
    uint32_t ecx = count;
    const uint32_t* edx = words;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %%eax, %%esp\n\t"
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edx,%%ecx,4)\n\t"
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl %%esp, %%edi\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%ecx\n\t"
        "subl %%edi, %%ecx\n\t"
        "movl %%esi, %%esp\n\t"
        : "+a"(eax), "+c"(ecx), "+d"(edx)
        : "b"(fn)
        : "esi", "edi", "memory", "cc");
    *result = static_cast<int32_t>(eax);
    return static_cast<int32_t>(ecx);
}

int32_t __stdcall stdcallProbe(int32_t a, int32_t b) { return a - b; }
int32_t __cdecl cdeclProbe(int32_t a, int32_t b) { return a - b; }

uint32_t floatWord(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}
#endif  // __i386__

TEST_F(Host, ExportsCarryNoDecoration) {
    for (const char* name : kExports) {
        EXPECT_EQ(address((std::string("_") + name).c_str()), nullptr) << "_" << name;
    }
    EXPECT_EQ(address("NET_Run@28"), nullptr);
    EXPECT_EQ(address("AudioDenoiseApply@24"), nullptr);
    EXPECT_EQ(address("SetDenoiseThr@4"), nullptr);
}

#if defined(__i386__)
TEST_F(Host, CallerRemovesTheArguments) {
    const uint32_t probe[] = {7, 3};
    int32_t result = 0;
    ASSERT_EQ(bytesRemovedByCallee(reinterpret_cast<const void*>(&stdcallProbe), probe, 2, &result), 8);
    ASSERT_EQ(result, 4);
    ASSERT_EQ(bytesRemovedByCallee(reinterpret_cast<const void*>(&cdeclProbe), probe, 2, &result), 0);
    ASSERT_EQ(result, 4);

    // In order: the calls run on one another's state (no engine, then engines built and
    // destroyed), each with its known result.
    const uint32_t logFn = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&keep));
    const uint32_t model = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(HOST_MODEL));
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int32_t result;
    };
    const Case cases[] = {
        {"NET_SetMaskValue", {floatWord(0.95f)}, 0},
        {"SetDenoiseThr", {floatWord(0.95f)}, 0},
        {"NET_RegisterAudioDenoiseLogCallback", {logFn}, 0},
        {"RegisterAudioDenoiseLogCallback", {logFn}, 0},
        {"NET_AudioDenoiseSwitch", {1}, 1},
        {"NET_Run", {0, 16000, 1, 16, 160, 0, 0}, 1},
        {"AudioDenoiseApply", {0, 16000, 1, 16, 320, 0}, 1},
        {"NET_setAddressOfTarvo", {0}, 0},
        {"NET_Init_By_Buffer", {0, 0}, 1},  // no bytes: refused
        {"NET_UnInit", {}, 0},
        {"NET_Init", {model}, 0},
        {"NET_AudioDenoiseSwitch", {1}, 0},
        {"NET_UnInit", {}, 0},
        {"AudioDenoiseStart", {model}, 0},
        {"AudioDenoiseRelease", {}, 0},
    };
    for (const Case& c : cases) {
        const void* fn = reinterpret_cast<const void*>(address(c.name));
        ASSERT_NE(fn, nullptr) << c.name;
        EXPECT_EQ(bytesRemovedByCallee(fn, c.words.data(), static_cast<uint32_t>(c.words.size()), &result), 0)
            << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// The network library is bound by name too and must follow the same convention, so that
// another build of it can be dropped in beside the engine.
TEST_F(Host, NetworkLibraryTakesCdeclCalls) {
    HMODULE tr = LoadLibraryW(L"tr_audiodenoise.dll");
    ASSERT_NE(tr, nullptr);
    auto fn = [tr](const char* name) { return reinterpret_cast<const void*>(GetProcAddress(tr, name)); };
    void* handle = nullptr;
    const char* paths[] = {HOST_MODEL};
    const uint32_t handleWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&handle));
    const uint32_t pathsWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(paths));
    int32_t result = -1;
    const uint32_t create[] = {handleWord, 1, pathsWord};
    EXPECT_EQ(bytesRemovedByCallee(fn("TR_Create_AudioDenoise_Cpu"), create, 3, &result), 0);
    ASSERT_EQ(result, 0);
    ASSERT_NE(handle, nullptr);

    std::vector<float> features(336, 1.0f), gains(48, -1.0f);
    const uint32_t apply[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(features.data())),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gains.data()))};
    EXPECT_EQ(bytesRemovedByCallee(fn("TR_Apply_AudioDenoise_Cpu"), apply, 3, &result), 0);
    EXPECT_EQ(result, 0);
    for (float g : gains) EXPECT_TRUE(std::isfinite(g) && g != -1.0f) << g;  // all written

    EXPECT_EQ(bytesRemovedByCallee(fn("TR_Reset_LSTM_State"), apply, 1, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bytesRemovedByCallee(fn("TR_Destory_AudioDenoise_Cpu"), create, 1, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handle, nullptr);
    FreeLibrary(tr);
}
#endif  // __i386__

TEST_F(Host, SixtyFourBitLengthsArriveWhole) {
    ASSERT_EQ(get<NetInitFn>("NET_Init")(HOST_MODEL), 0);
    std::vector<int16_t> block(160, 100);
    const int64_t tooLong = (int64_t{1} << 32) + 1;  // the low half alone would read as 1
    EXPECT_EQ(get<NetRunFn>("NET_Run")(block.data(), 16000, 1, 16, tooLong, block.data()), 3);
    EXPECT_TRUE(anyContains(logged(), "data len:4294967297")) << "NET_Run";
    EXPECT_EQ(get<ApplyFn>("AudioDenoiseApply")(block.data(), 16000, 1, 16, 2 * tooLong + 1), 3);
    EXPECT_TRUE(anyContains(logged(), "data len:4294967297")) << "AudioDenoiseApply";
    // and a plain block still goes through
    EXPECT_EQ(get<ApplyFn>("AudioDenoiseApply")(block.data(), 16000, 1, 16, 320), 0);
}

TEST_F(Host, FloatsCrossInBothDirections) {
    EXPECT_EQ(get<GetFloatFn>("GetDenoiseThr")(), 1.0f);  // no engine
    EXPECT_EQ(get<SetFloatFn>("SetDenoiseThr")(0.25f), 0);
    ASSERT_EQ(get<NetInitFn>("AudioDenoiseStart")(HOST_MODEL), 0);
    std::vector<int16_t> block(160, 0);
    ASSERT_EQ(get<ApplyFn>("AudioDenoiseApply")(block.data(), 16000, 1, 16, 320), 0);
    EXPECT_EQ(get<GetFloatFn>("GetDenoiseThr")(), 0.25f);
    EXPECT_EQ(get<SetFloatFn>("NET_SetMaskValue")(0.75f), 0);
    ASSERT_EQ(get<NetRunFn>("NET_Run")(block.data(), 16000, 1, 16, 160, block.data()), 0);
    EXPECT_EQ(get<GetFloatFn>("NET_GetMaskValue")(), 0.75f);
    EXPECT_TRUE(anyContains(logged(), "SetMaskValue:0.250000"));
}

TEST_F(Host, CallbackReceivesTheFinishedMessage) {
    EXPECT_EQ(get<NoArgFn>("NET_Reset")(), 1);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[AUDIO_DENOISE] File:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("netwrap"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), '\n');
}

TEST_F(Host, StereoInPlaceMatchesTheNativeReference) {
    const ApplyFn apply = get<ApplyFn>("AudioDenoiseApply");
    ASSERT_EQ(get<SetFloatFn>("SetDenoiseThr")(0.95f), 0);
    ASSERT_EQ(get<NetInitFn>("AudioDenoiseStart")(HOST_MODEL), 0);
    std::vector<int16_t> stream = golden::input();
    for (int32_t b = 0; b < golden::kBlocks; ++b) {
        int16_t* block = stream.data() + static_cast<size_t>(b) * golden::kBlockSamples;
        ASSERT_EQ(apply(block, golden::kRate, golden::kChannels, 16, int64_t{golden::kBlockSamples} * 2), 0)
            << "block " << b;
    }
    for (size_t i = 0; i + 1 < stream.size(); i += 2) ASSERT_EQ(stream[i], stream[i + 1]) << "frame " << i / 2;

    std::vector<int16_t> reference;
    ASSERT_TRUE(golden::read(HOST_GOLDEN_FILE, reference)) << HOST_GOLDEN_FILE;
    const std::vector<int16_t> out = golden::channel0(stream);
    ASSERT_EQ(reference.size(), out.size());
    const golden::Difference d = golden::compare(out, reference);
    EXPECT_LE(d.largest, golden::kTolerance) << "sample " << d.where << ": " << out[d.where] << " vs native "
                                             << reference[d.where] << "; " << d.count << " samples differ";
}

// Two Windows threads on the locked calls. The callback runs inside the lock and
// lingers there, so a second thread inside the library at the same time shows up as
// a second callback running.
volatile LONG g_inside = 0;
volatile LONG g_overlaps = 0;
volatile LONG g_calls = 0;
volatile LONG g_failures = 0;

void __cdecl lingering(const char*) {
    if (InterlockedIncrement(&g_inside) != 1) InterlockedIncrement(&g_overlaps);
    InterlockedIncrement(&g_calls);
    Sleep(1);
    InterlockedDecrement(&g_inside);
}

constexpr int kRounds = 40;

DWORD WINAPI hammer(LPVOID seed) {
    const ApplyFn apply = get<ApplyFn>("AudioDenoiseApply");
    const SetFloatFn setThr = get<SetFloatFn>("SetDenoiseThr");
    const NoArgFn stop = get<NoArgFn>("AudioDenoiseStop");
    std::vector<int16_t> block(882);
    uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seed));
    for (int r = 0; r < kRounds; ++r) {
        for (int16_t& v : block) {
            x = x * 1664525u + 1013904223u;
            v = static_cast<int16_t>(static_cast<int32_t>(x >> 20) - 2048);
        }
        bool ok = setThr(0.9f) == 0;                                 // logs inside the lock
        ok = apply(block.data(), 44100, 2, 16, 882 * 2) == 0 && ok;  // lock, no message
        ok = apply(block.data(), 44100, 2, 24, 882 * 2) == 3 && ok;  // logs inside the lock
        if (r % 10 == 9) ok = stop() == 0 && ok;                     // logs inside the lock
        if (!ok) InterlockedIncrement(&g_failures);
    }
    return 0;
}

TEST_F(Host, LockedCallsFromTwoThreadsNeverOverlap) {
    ASSERT_EQ(get<NetInitFn>("AudioDenoiseStart")(HOST_MODEL), 0);
    g_inside = g_overlaps = g_calls = g_failures = 0;
    ASSERT_EQ(get<RegisterFn>("RegisterAudioDenoiseLogCallback")(&lingering), 0);
    HANDLE threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = CreateThread(nullptr, 0, &hammer, reinterpret_cast<LPVOID>(uintptr_t(t + 1)), 0, nullptr);
        ASSERT_NE(threads[t], nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    get<RegisterFn>("NET_RegisterAudioDenoiseLogCallback")(&keep);

    EXPECT_EQ(g_failures, 0);
    EXPECT_GE(g_calls, 2 * kRounds * 2);
    EXPECT_EQ(g_overlaps, 0) << "of " << g_calls << " messages";
}

// The detector's own check: GetDenoiseThr takes no lock, so two threads can be inside
// it at once. Each callback waits (bounded) until the other thread has arrived.
volatile LONG g_arrived = 0;
volatile LONG g_metInside = 0;

void __cdecl waitForTheOther(const char*) {
    InterlockedIncrement(&g_arrived);
    for (int i = 0; i < 5000 && g_arrived < 2; ++i) Sleep(1);
    if (g_arrived >= 2) InterlockedIncrement(&g_metInside);
}

DWORD WINAPI readThreshold(LPVOID) {
    get<GetFloatFn>("GetDenoiseThr")();  // no engine: logs the missing engine
    return 0;
}

TEST_F(Host, UnlockedCallsDoOverlap) {
    g_arrived = g_metInside = 0;
    ASSERT_EQ(get<RegisterFn>("NET_RegisterAudioDenoiseLogCallback")(&waitForTheOther), 0);
    HANDLE threads[2];
    for (HANDLE& h : threads) {
        h = CreateThread(nullptr, 0, &readThreshold, nullptr, 0, nullptr);
        ASSERT_NE(h, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    get<RegisterFn>("NET_RegisterAudioDenoiseLogCallback")(&keep);
    EXPECT_EQ(g_metInside, 2);
}

}  // namespace
