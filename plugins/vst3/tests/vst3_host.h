// SPDX-License-Identifier: BSD-3-Clause
// A small VST 3 host for the tests and the benchmark: loads the built module as a host does
// (dlopen or LoadLibrary, the module entry point, GetPluginFactory), creates the plugin
// and drives it through its interfaces, with the host objects it hands over: a memory
// stream for states and a list of parameter changes for process().
#ifndef AUDIODENOISE_VST3_HOST_H
#define AUDIODENOISE_VST3_HOST_H

#include <cstring>
#include <string>
#include <vector>

#include "vst3_interfaces.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vst3_host {

using namespace vst3;

// Host objects live on the test's stack: their reference counts are not used to free them.
template <class Interface>
class StackObject : public Interface {
public:
    // Answers only for FUnknown and for the one interface given as the template argument. Any
    // other id sets *obj to null, so a caller that looks at the pointer alone still sees the
    // failure.
    tresult VST3_API queryInterface(const TUID interface_id, void** obj) override {
        if (uid_equal(interface_id, FUnknown::iid) || uid_equal(interface_id, Interface::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 VST3_API addRef() override { return ++refs; }
    uint32 VST3_API release() override { return --refs; }
    // Starts at one for the owner on the stack. Reaching zero deletes nothing, so the object must
    // outlive every use the plugin makes of it.
    uint32 refs = 1;
};

// A state in memory. read_chunk limits each read (a host's stream may return less than
// asked for); fail makes every call fail.
class MemoryStream final : public StackObject<IBStream> {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
    tresult VST3_API read(void* buffer, int32 n, int32* got) override {
        // A negative n is refused before the casts to size_t, which would turn it into a huge
        // length.
        if (fail || n < 0) return kResultFalse;
        // seek may leave pos beyond the data, so the remainder is taken as zero there instead of
        // wrapping around. With 10 bytes, pos 8 and n 4, take is 2.
        size_t take = std::min(static_cast<size_t>(n), pos < data.size() ? data.size() - pos : 0);
        if (read_chunk > 0) take = std::min(take, read_chunk);
        if (take > 0) std::memcpy(buffer, data.data() + pos, take);
        pos += take;
        // A short or empty read still returns kResultOk; the caller learns of it only through got.
        if (got) *got = static_cast<int32>(take);
        return kResultOk;
    }
    tresult VST3_API write(void* buffer, int32 n, int32* written) override {
        if (fail || n < 0) return kResultFalse;
        const auto* b = static_cast<const uint8_t*>(buffer);
        // Overwrites in place and grows only when the write passes the end. After a seek past the
        // end, resize fills the gap with zeros: 4 bytes, pos 6 and n 2 give 8 bytes, with bytes 4
        // and 5 zero.
        if (pos + static_cast<size_t>(n) > data.size()) data.resize(pos + static_cast<size_t>(n));
        if (n > 0) std::memcpy(data.data() + pos, b, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        if (written) *written = n;
        return kResultOk;
    }
    tresult VST3_API seek(int64 to, int32 mode, int64* result) override {
        // Any mode other than set or current counts from the end.
        const int64 base = mode == kIBSeekSet   ? 0
                           : mode == kIBSeekCur ? static_cast<int64>(pos)
                                                : static_cast<int64>(data.size());
        // A target before the start is refused and pos stays put; one past the end is accepted.
        if (fail || base + to < 0) return kResultFalse;
        pos = static_cast<size_t>(base + to);
        if (result) *result = static_cast<int64>(pos);
        return kResultOk;
    }
    tresult VST3_API tell(int64* at) override {
        if (at) *at = static_cast<int64>(pos);
        return kResultOk;
    }

    std::vector<uint8_t> data;
    // Shared by read and write, so a state just written has to be rewound to 0 before it is read
    // back.
    size_t pos = 0;
    // Zero means no limit.
    size_t read_chunk = 0;
    bool fail = false;
};

// The value is stored as given, without a range check, so a test can pass a non-number through to
// the plugin.
struct Point {
    int32 offset;
    double value;
};

class ParamQueue final : public StackObject<IParamValueQueue> {
public:
    // Reserving here lets addPoint push without allocating, since emptying a vector keeps its
    // capacity.
    ParamQueue() { points.reserve(64); }
    ParamID VST3_API getParameterId() override { return id; }
    int32 VST3_API getPointCount() override { return static_cast<int32>(points.size()); }
    tresult VST3_API getPoint(int32 index, int32& offset, ParamValue& value) override {
        if (index < 0 || index >= getPointCount()) return kInvalidArgument;
        offset = points[static_cast<size_t>(index)].offset;
        value = points[static_cast<size_t>(index)].value;
        return kResultOk;
    }
    tresult VST3_API addPoint(int32 offset, ParamValue value, int32& index) override {
        if (points.size() == points.capacity()) return kResultFalse;  // never grows on the audio thread
        // Taken before the push, so it is the new point's position. Points stay in the order they
        // were added and are not sorted by offset.
        index = getPointCount();
        points.push_back({offset, value});
        return kResultOk;
    }
    ParamID id = 0;
    std::vector<Point> points;
};

// Up to eight queues with room for their points, made beforehand: the plugin adding its
// output to them allocates nothing.
class ParamChanges final : public StackObject<IParameterChanges> {
public:
    int32 VST3_API getParameterCount() override { return static_cast<int32>(count); }
    IParamValueQueue* VST3_API getParameterData(int32 index) override {
        return index >= 0 && index < getParameterCount() ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    // Keeps one queue per id: a known id gets its existing queue back, so further points are
    // appended to it. A new id beyond the eighth gets null.
    IParamValueQueue* VST3_API addParameterData(const ParamID& id, int32& index) override {
        for (size_t i = 0; i < count; ++i)
            if (queues[i].id == id) {
                index = static_cast<int32>(i);
                return &queues[i];
            }
        if (count == kQueues) return nullptr;
        index = static_cast<int32>(count);
        queues[count].id = id;
        // clear() only resets count, so a reused queue still holds its earlier points until they
        // are dropped here.
        queues[count].points.clear();
        return &queues[count++];
    }
    // index first receives the queue's position and then the point's; neither is needed
    // afterwards. A value that finds no free queue, or a full one, is dropped silently.
    void add(ParamID id, int32 offset, double value) {
        int32 index;
        if (IParamValueQueue* q = addParameterData(id, index)) q->addPoint(offset, value, index);
    }
    // The last value given for id, or -1 when there is none.
    double last(ParamID id) const {
        // Last means last added, whatever the offsets. The -1 lies outside the normalized range 0
        // to 1, so a caller can test for a report with >= 0.
        for (size_t i = 0; i < count; ++i)
            if (queues[i].id == id && !queues[i].points.empty()) return queues[i].points.back().value;
        return -1.0;
    }
    void clear() { count = 0; }

    static constexpr size_t kQueues = 8;
    ParamQueue queues[kQueues];
    size_t count = 0;
};

// The module, loaded for the life of the object.
class Module {
public:
    // factory_ stays null if loading, a needed symbol or the entry call fails. The factory is
    // asked for only after the entry point has returned true.
    explicit Module(const std::string& path) {
#if defined(_WIN32)
        lib_ = LoadLibraryA(path.c_str());
        if (!lib_) return;
        auto init = reinterpret_cast<InitDllProc>(reinterpret_cast<void*>(GetProcAddress(lib_, "InitDll")));
        auto get = reinterpret_cast<GetFactoryProc>(reinterpret_cast<void*>(GetProcAddress(lib_, "GetPluginFactory")));
        exit_ = reinterpret_cast<ExitDllProc>(reinterpret_cast<void*>(GetProcAddress(lib_, "ExitDll")));
        if (init && init() && get) factory_ = get();
#else
        // RTLD_NOW makes an unresolved symbol fail at this call instead of in the middle of a
        // test; RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded
        // later.
        lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(lib_, "ModuleEntry"));
        auto get = reinterpret_cast<GetFactoryProc>(dlsym(lib_, "GetPluginFactory"));
        exit_ = reinterpret_cast<ModuleExitProc>(dlsym(lib_, "ModuleExit"));
        if (entry && entry(lib_) && get) factory_ = get();
#endif
    }
    ~Module() {
        // The factory's code lives in the module, so it is released before the exit call and the
        // unload. A Plugin must be gone by then too: declare it after its Module.
        if (factory_) factory_->release();
        if (exit_) exit_();
#if defined(_WIN32)
        if (lib_) FreeLibrary(lib_);
#else
        if (lib_) dlclose(lib_);
#endif
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Borrowed: the Module keeps the reference and releases it.
    IPluginFactory* factory() const { return factory_; }

private:
#if defined(_WIN32)
    HMODULE lib_ = nullptr;
#else
    void* lib_ = nullptr;
#endif
    IPluginFactory* factory_ = nullptr;
    bool (*exit_)() = nullptr;
};

// The plugin's three interfaces on one instance, released together.
struct Plugin {
    // Creates the object as an IComponent and queries that for the other two interfaces. If
    // creation fails all three pointers stay null and ok() is false.
    Plugin(IPluginFactory* factory, const Uid& cid) {
        TUID id;
        uid_bytes(cid, id);
        void* obj = nullptr;
        // The ids are passed as raw bytes; the casts only fit the parameter type, and they are not
        // text.
        if (!factory || factory->createInstance(reinterpret_cast<FIDString>(id),
                                                reinterpret_cast<FIDString>(iid_of<IComponent>()), &obj) != kResultOk)
            return;
        component = static_cast<IComponent*>(obj);
        component->queryInterface(iid_of<IAudioProcessor>(), reinterpret_cast<void**>(&processor));
        component->queryInterface(iid_of<IEditController>(), reinterpret_cast<void**>(&controller));
        component->initialize(nullptr);
    }
    ~Plugin() {
        // terminate comes while the references are still held. Then each pointer gives back its
        // own: one from createInstance, two from queryInterface.
        if (component) component->terminate();
        if (controller) controller->release();
        if (processor) processor->release();
        if (component) component->release();
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    template <class I>
    static const int8* iid_of() {
        // Static because the pointer outlives the call. Each interface type has its own buffer, so
        // the two ids passed to createInstance do not overwrite each other.
        static TUID bytes;
        uid_bytes(I::iid, bytes);
        return bytes;
    }
    // prepare() and run() use the pointers unchecked, so this must hold before either is called.
    bool ok() const { return component && processor && controller; }
    // Arrangement, rate and activation as a host prepares the plugin.
    bool prepare(double rate, unsigned channels, int32 max_block = 4096) {
        SpeakerArrangement arr = channels == 1 ? arrangement::kMono : arrangement::kStereo;
        ProcessSetup setup{kRealtime, kSample32, max_block, rate};
        // The order matters: buses and setup are fixed while the plugin is inactive, then it is
        // activated, then processing starts. The chain stops at the first refusal, leaving the
        // later steps undone.
        return processor->setBusArrangements(&arr, 1, &arr, 1) == kResultOk &&
               processor->setupProcessing(setup) == kResultOk && component->setActive(1) == kResultOk &&
               processor->setProcessing(1) == kResultOk;
    }
    // One block of planar audio through process(), in place when in == out.
    tresult run(float* const* in, float* const* out, unsigned channels, int32 frames,
                IParameterChanges* changes = nullptr, IParameterChanges* outputs = nullptr) {
        // Zeroed first, so fields not set below do not carry stray values.
        AudioBusBuffers ib{}, ob{};
        ib.numChannels = ob.numChannels = static_cast<int32>(channels);
        // The cast drops const from the array of channel pointers only; the samples were writable
        // already.
        ib.channelBuffers32 = const_cast<float**>(in);
        ob.channelBuffers32 = const_cast<float**>(out);
        ProcessData data{};
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = frames;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &ib;
        data.outputs = &ob;
        // Null here means the block carries no parameter changes.
        data.inputParameterChanges = changes;
        data.outputParameterChanges = outputs;
        return processor->process(data);
    }

    IComponent* component = nullptr;
    IAudioProcessor* processor = nullptr;
    IEditController* controller = nullptr;
};

}  // namespace vst3_host

#endif
