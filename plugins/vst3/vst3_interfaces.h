// SPDX-License-Identifier: BSD-3-Clause
// The part of the VST 3 plug-in interface this plugin speaks, written from the format's
// public API documentation: the base object model (FUnknown, IPluginBase, the plug-in
// factories), the processing side (IComponent, IAudioProcessor and the data they exchange),
// the edit controller with its parameter model, the host objects the plugin is handed
// (IBStream, IParameterChanges, IParamValueQueue, IComponentHandler) and the module entry
// points. Each interface carries its documented identifier as four 32-bit words.
//
// The layout rules are those of COM: every interface is a table of function pointers in
// declaration order with no destructor slot, called with the platform's COM convention
// (stdcall on 32-bit Windows), and the structures keep natural alignment up to 8 bytes.
#ifndef AUDIODENOISE_VST3_INTERFACES_H
#define AUDIODENOISE_VST3_INTERFACES_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VST3_API __stdcall
#else
#define VST3_API
#endif

namespace vst3 {

using int8 = int8_t;
using int16 = int16_t;
using int32 = int32_t;
using int64 = int64_t;
using uint32 = uint32_t;
using uint64 = uint64_t;
using tresult = int32;
using TBool = uint8_t;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using TUID = int8[16];
using FIDString = const char8*;
using String128 = TChar[128];

// Result codes: Windows uses COM's HRESULT values, the other systems small integers.
#if defined(_WIN32)
constexpr tresult kNoInterface = static_cast<tresult>(0x80004002L);
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = kResultOk;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057L);
constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001L);
constexpr tresult kInternalError = static_cast<tresult>(0x80004005L);
constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFFL);
constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000EL);
#else
constexpr tresult kNoInterface = -1;
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = kResultOk;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;
#endif

// An identifier as the documentation writes it, four 32-bit words, and its 16 bytes. On
// Windows the bytes follow the GUID layout (the first word and the two halves of the
// second stored little-endian), elsewhere all four words are stored big-endian.
struct Uid {
    uint32 w[4];
};

inline void uid_bytes(const Uid& uid, TUID out) {
    const uint32 a = uid.w[0], b = uid.w[1];
#if defined(_WIN32)
    const uint8_t head[8] = {static_cast<uint8_t>(a),       static_cast<uint8_t>(a >> 8),
                             static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24),
                             static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24),
                             static_cast<uint8_t>(b),       static_cast<uint8_t>(b >> 8)};
#else
    const uint8_t head[8] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                             static_cast<uint8_t>(a >> 8),  static_cast<uint8_t>(a),
                             static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                             static_cast<uint8_t>(b >> 8),  static_cast<uint8_t>(b)};
#endif
    for (int i = 0; i < 8; ++i) out[i] = static_cast<int8>(head[i]);
    for (int word = 2; word < 4; ++word)
        for (int i = 0; i < 4; ++i)
            out[4 * word + i] = static_cast<int8>(static_cast<uint8_t>(uid.w[word] >> (24 - 8 * i)));
}

inline bool uid_equal(const int8* bytes, const Uid& uid) {
    if (!bytes) return false;
    TUID expected;
    uid_bytes(uid, expected);
    for (int i = 0; i < 16; ++i)
        if (bytes[i] != expected[i]) return false;
    return true;
}

// ---- Base object model -------------------------------------------------------------------

class FUnknown {
public:
    static constexpr Uid iid{{0x00000000, 0x00000000, 0xC0000000, 0x00000046}};
    virtual tresult VST3_API queryInterface(const TUID interface_id, void** obj) = 0;
    virtual uint32 VST3_API addRef() = 0;
    virtual uint32 VST3_API release() = 0;
};

class IPluginBase : public FUnknown {
public:
    static constexpr Uid iid{{0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625}};
    virtual tresult VST3_API initialize(FUnknown* context) = 0;
    virtual tresult VST3_API terminate() = 0;
};

struct PFactoryInfo {
    enum FactoryFlags : int32 {
        kNoFlags = 0,
        kClassesDiscardable = 1 << 0,
        kLicenseCheck = 1 << 1,
        kComponentNonDiscardable = 1 << 3,
        kUnicode = 1 << 4
    };
    char8 vendor[64];
    char8 url[256];
    char8 email[128];
    int32 flags;
};

constexpr int32 kManyInstances = 0x7FFFFFFF;

struct PClassInfo {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
};

struct PClassInfo2 {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char8 vendor[64];
    char8 version[64];
    char8 sdkVersion[64];
};

struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char16 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

class IPluginFactory : public FUnknown {
public:
    static constexpr Uid iid{{0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F}};
    virtual tresult VST3_API getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 VST3_API countClasses() = 0;
    virtual tresult VST3_API getClassInfo(int32 index, PClassInfo* info) = 0;
    virtual tresult VST3_API createInstance(FIDString cid, FIDString interface_id, void** obj) = 0;
};

class IPluginFactory2 : public IPluginFactory {
public:
    static constexpr Uid iid{{0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB}};
    virtual tresult VST3_API getClassInfo2(int32 index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    static constexpr Uid iid{{0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931}};
    virtual tresult VST3_API getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult VST3_API setHostContext(FUnknown* context) = 0;
};

// A stream of bytes the host owns: a plugin's saved state.
class IBStream : public FUnknown {
public:
    static constexpr Uid iid{{0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B}};
    enum SeekMode : int32 { kIBSeekSet = 0, kIBSeekCur, kIBSeekEnd };
    virtual tresult VST3_API read(void* buffer, int32 numBytes, int32* numBytesRead) = 0;
    virtual tresult VST3_API write(void* buffer, int32 numBytes, int32* numBytesWritten) = 0;
    virtual tresult VST3_API seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult VST3_API tell(int64* pos) = 0;
};

// ---- Processing --------------------------------------------------------------------------

using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using ParamID = uint32;
using ParamValue = double;
using UnitID = int32;
using SpeakerArrangement = uint64;
using Sample32 = float;
using Sample64 = double;
using SampleRate = double;

enum MediaTypes : MediaType { kAudio = 0, kEvent = 1 };
enum BusDirections : BusDirection { kInput = 0, kOutput = 1 };
enum BusTypes : BusType { kMain = 0, kAux = 1 };
enum IoModes : IoMode { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };

namespace speaker {
constexpr SpeakerArrangement kL = 1 << 0;
constexpr SpeakerArrangement kR = 1 << 1;
constexpr SpeakerArrangement kM = 1 << 19;
}  // namespace speaker
namespace arrangement {
constexpr SpeakerArrangement kEmpty = 0;
constexpr SpeakerArrangement kMono = speaker::kM;
constexpr SpeakerArrangement kStereo = speaker::kL | speaker::kR;
}  // namespace arrangement

struct BusInfo {
    enum BusFlags : uint32 { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    MediaType mediaType;
    BusDirection direction;
    int32 channelCount;
    String128 name;
    BusType busType;
    uint32 flags;
};

struct RoutingInfo {
    MediaType mediaType;
    int32 busIndex;
    int32 channel;
};

class IComponent : public IPluginBase {
public:
    static constexpr Uid iid{{0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802}};
    virtual tresult VST3_API getControllerClassId(TUID classId) = 0;
    virtual tresult VST3_API setIoMode(IoMode mode) = 0;
    virtual int32 VST3_API getBusCount(MediaType type, BusDirection dir) = 0;
    virtual tresult VST3_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
    virtual tresult VST3_API getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
    virtual tresult VST3_API activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
    virtual tresult VST3_API setActive(TBool state) = 0;
    virtual tresult VST3_API setState(IBStream* state) = 0;
    virtual tresult VST3_API getState(IBStream* state) = 0;
};

// One parameter's changes within a block: points (sample offset, normalised value) in
// ascending order of offset.
class IParamValueQueue : public FUnknown {
public:
    static constexpr Uid iid{{0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA}};
    virtual ParamID VST3_API getParameterId() = 0;
    virtual int32 VST3_API getPointCount() = 0;
    virtual tresult VST3_API getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
    virtual tresult VST3_API addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
};

class IParameterChanges : public FUnknown {
public:
    static constexpr Uid iid{{0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D}};
    virtual int32 VST3_API getParameterCount() = 0;
    virtual IParamValueQueue* VST3_API getParameterData(int32 index) = 0;
    virtual IParamValueQueue* VST3_API addParameterData(const ParamID& id, int32& index) = 0;
};

// Handed over but not read by this plugin.
class IEventList;
struct ProcessContext;

// The structures below are shared with the host byte for byte; the assertions after them
// pin the offsets the documentation implies.
struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    alignas(8) SampleRate sampleRate;
};

struct AudioBusBuffers {
    int32 numChannels;
    alignas(8) uint64 silenceFlags;
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
};

struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 numSamples;
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};

static_assert(offsetof(ProcessSetup, sampleRate) == 16 && sizeof(ProcessSetup) == 24, "ProcessSetup layout");
static_assert(offsetof(AudioBusBuffers, silenceFlags) == 8 && offsetof(AudioBusBuffers, channelBuffers32) == 16,
              "AudioBusBuffers layout");
static_assert(offsetof(ProcessData, inputs) == (sizeof(void*) == 8 ? 24 : 20), "ProcessData layout");

constexpr uint32 kNoTail = 0;

class IAudioProcessor : public FUnknown {
public:
    static constexpr Uid iid{{0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D}};
    virtual tresult VST3_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                                int32 numOuts) = 0;
    virtual tresult VST3_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
    virtual tresult VST3_API canProcessSampleSize(int32 symbolicSampleSize) = 0;
    virtual uint32 VST3_API getLatencySamples() = 0;
    virtual tresult VST3_API setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult VST3_API setProcessing(TBool state) = 0;
    virtual tresult VST3_API process(ProcessData& data) = 0;
    virtual uint32 VST3_API getTailSamples() = 0;
};

// ---- Edit controller and parameters ------------------------------------------------------

struct ParameterInfo {
    enum ParameterFlags : int32 {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 stepCount;  // 0: continuous; 1: a switch; n: n + 1 states
    ParamValue defaultNormalizedValue;
    UnitID unitId;
    int32 flags;
};

constexpr UnitID kRootUnitId = 0;

static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776 && sizeof(ParameterInfo) == 792,
              "ParameterInfo layout");

// The host's side of an edit controller.
class IComponentHandler : public FUnknown {
public:
    static constexpr Uid iid{{0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6}};
    enum RestartFlags : int32 {
        kReloadComponent = 1 << 0,
        kIoChanged = 1 << 1,
        kParamValuesChanged = 1 << 2,
        kLatencyChanged = 1 << 3,
        kParamTitlesChanged = 1 << 4
    };
    virtual tresult VST3_API beginEdit(ParamID id) = 0;
    virtual tresult VST3_API performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult VST3_API endEdit(ParamID id) = 0;
    virtual tresult VST3_API restartComponent(int32 flags) = 0;
};

class IPlugView;

class IEditController : public IPluginBase {
public:
    static constexpr Uid iid{{0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E}};
    virtual tresult VST3_API setComponentState(IBStream* state) = 0;
    virtual tresult VST3_API setState(IBStream* state) = 0;
    virtual tresult VST3_API getState(IBStream* state) = 0;
    virtual int32 VST3_API getParameterCount() = 0;
    virtual tresult VST3_API getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
    virtual tresult VST3_API getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
    virtual tresult VST3_API getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
    virtual ParamValue VST3_API normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue VST3_API plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue VST3_API getParamNormalized(ParamID id) = 0;
    virtual tresult VST3_API setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult VST3_API setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* VST3_API createView(FIDString name) = 0;
};

// Class categories and the sub-categories of an audio effect, as the factory reports them.
constexpr const char8* kAudioEffectClass = "Audio Module Class";

// ---- Module entry points -----------------------------------------------------------------
// Every module exports GetPluginFactory. Hosts call ModuleEntry(handle) after loading a
// Linux module and ModuleExit() before unloading it; on Windows InitDll() and ExitDll().
using GetFactoryProc = IPluginFactory*(VST3_API*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();
using InitDllProc = bool (*)();
using ExitDllProc = bool (*)();

}  // namespace vst3

#endif
