// A stand-in ASIO driver for testing the host. It streams from a timer
// thread, feeds each output buffer back to the inputs one buffer later, and
// misbehaves on request (environment variable KRT_FAKE_ASIO, read at init):
//   loopback  well-behaved (default)
//   corrupt   one input sample changed after a few callbacks
//   gap       one callback late by several periods
//   vanish    callbacks stop after a few; stop then answers ASE_NotPresent
//   reset     the first instance asks its host for a reset after a few callbacks
//   refuse    init fails with an error text
//   crash     its streaming thread dies of an access violation after a few callbacks
//   leak      every instance leaves one event handle behind
//   mute      accepts start but never calls back
//   hang      never calls back, and stop never returns
//   cease     callbacks stop after a few; stop answers ASE_OK
//   narrow    offers 1024 to 4096 frames but creates buffers of 2048 only
//   timeinfo  calls bufferSwitchTimeInfo whatever the host answered to kAsioSupportsTimeInfo
//   gone      the first instance asks for a reset before its first callback; later
//             instances offer no channels, as when the device left meanwhile
#include "asio/asio.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// {7F3A0C52-5B1E-4D8A-9C61-2E4B8D0F1A93}
const CLSID kFakeClsid = {0x7f3a0c52, 0x5b1e, 0x4d8a, {0x9c, 0x61, 0x2e, 0x4b, 0x8d, 0x0f, 0x1a, 0x93}};

constexpr long kFrames = 2048;
constexpr double kRate = 48000.0;
constexpr long kMisbehaveAfter = 5;

std::atomic<long> g_objects{0};
std::atomic<long> g_instances{0};

enum class Mode {
    Loopback,
    Corrupt,
    Gap,
    Vanish,
    Reset,
    Refuse,
    Crash,
    Leak,
    Mute,
    Hang,
    Cease,
    Narrow,
    TimeInfo,
    Gone
};

Mode ReadMode() {
    char text[32] = {};
    GetEnvironmentVariableA("KRT_FAKE_ASIO", text, sizeof text);
    if (strcmp(text, "corrupt") == 0) return Mode::Corrupt;
    if (strcmp(text, "gap") == 0) return Mode::Gap;
    if (strcmp(text, "vanish") == 0) return Mode::Vanish;
    if (strcmp(text, "reset") == 0) return Mode::Reset;
    if (strcmp(text, "refuse") == 0) return Mode::Refuse;
    if (strcmp(text, "crash") == 0) return Mode::Crash;
    if (strcmp(text, "leak") == 0) return Mode::Leak;
    if (strcmp(text, "mute") == 0) return Mode::Mute;
    if (strcmp(text, "hang") == 0) return Mode::Hang;
    if (strcmp(text, "cease") == 0) return Mode::Cease;
    if (strcmp(text, "narrow") == 0) return Mode::Narrow;
    if (strcmp(text, "timeinfo") == 0) return Mode::TimeInfo;
    if (strcmp(text, "gone") == 0) return Mode::Gone;
    return Mode::Loopback;
}

class FakeAsio : public IASIO {
public:
    FakeAsio() : instance_(++g_instances) { ++g_objects; }
    virtual ~FakeAsio() {
        stop();
        --g_objects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == kFakeClsid) {
            *out = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    ASIOBool init(void*) override {
        mode_ = ReadMode();
        if (mode_ == Mode::Refuse) {
            strcpy(error_, "fake driver refuses to start");
            return ASIOFalse;
        }
        if (mode_ == Mode::Leak) CreateEventW(nullptr, TRUE, FALSE, nullptr);
        inited_ = true;
        return ASIOTrue;
    }
    void getDriverName(char* name) override { strcpy(name, "KRT Fake Driver"); }
    long getDriverVersion() override { return 3; }
    void getErrorMessage(char* text) override { strcpy(text, error_); }

    ASIOError start() override {
        if (callbacks_ == nullptr) return ASE_InvalidMode;
        // A started device begins with silence, as after a stop nothing of
        // the last run is left on its way back.
        memset(last_, 0, sizeof last_);
        running_ = true;
        thread_ = CreateThread(nullptr, 0, ThreadMain, this, 0, nullptr);
        return thread_ ? ASE_OK : ASE_HWMalfunction;
    }
    ASIOError stop() override {
        if (mode_ == Mode::Hang && running_) {
            // What a broken driver does: waits for something that never comes.
            for (;;) Sleep(1000);
        }
        running_ = false;
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
        return vanished_ ? ASE_NotPresent : ASE_OK;
    }
    ASIOError getChannels(long* ins, long* outs) override {
        if (!inited_) return ASE_NotPresent;
        // Gone: the device left before the first instance ever called back.
        *ins = *outs = mode_ == Mode::Gone && instance_ > 1 ? 0 : 2;
        return ASE_OK;
    }
    ASIOError getLatencies(long* in, long* out) override {
        *in = kFrames;
        *out = kFrames;
        return ASE_OK;
    }
    ASIOError getBufferSize(long* mn, long* mx, long* pref, long* gran) override {
        *mn = *mx = *pref = kFrames;
        *gran = 0;
        if (mode_ == Mode::Narrow) {
            *mn = kFrames / 2;
            *mx = kFrames * 2;
            *gran = -1;
        }
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate r) override { return r == kRate ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* r) override {
        *r = kRate;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate r) override { return canSampleRate(r); }
    ASIOError getClockSources(ASIOClockSource* c, long* n) override {
        memset(c, 0, sizeof *c);
        c->associatedChannel = c->associatedGroup = -1;
        c->isCurrentSource = ASIOTrue;
        strcpy(c->name, "Fake");
        *n = 1;
        return ASE_OK;
    }
    ASIOError setClockSource(long) override { return ASE_OK; }
    ASIOError getSamplePosition(ASIOSamples* p, ASIOTimeStamp* t) override {
        memset(p, 0, sizeof *p);
        memset(t, 0, sizeof *t);
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        if (info->channel < 0 || info->channel > 1) return ASE_InvalidParameter;
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt16LSB;
        wsprintfA(info->name, "Fake %s %ld", info->isInput ? "In" : "Out", info->channel + 1);
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, long n, long size, ASIOCallbacks* cb) override {
        if (size != kFrames || n < 0 || n > 4) return ASE_InvalidMode;
        for (long i = 0; i < n; ++i) {
            long ch = infos[i].channelNum;
            if (ch < 0 || ch > 1) return ASE_InvalidParameter;
            int16_t* block = infos[i].isInput ? in_[ch] : out_[ch];
            memset(block, 0, sizeof in_[0]);
            infos[i].buffers[0] = block;
            infos[i].buffers[1] = block + kFrames;
        }
        callbacks_ = cb;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override {
        callbacks_ = nullptr;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(long, void*) override { return ASE_NotPresent; }
    ASIOError outputReady() override { return ASE_OK; }

private:
    static DWORD WINAPI ThreadMain(void* p) {
        static_cast<FakeAsio*>(p)->Stream();
        return 0;
    }

    void Stream() {
        LARGE_INTEGER freq, next, now;
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&next);
        const LONGLONG period = static_cast<LONGLONG>(freq.QuadPart * kFrames / kRate);
        long index = 0;
        for (long tick = 0; running_; ++tick) {
            next.QuadPart += period;
            if (mode_ == Mode::Gap && tick == kMisbehaveAfter) next.QuadPart += 4 * period;
            for (;;) {
                QueryPerformanceCounter(&now);
                if (now.QuadPart >= next.QuadPart || !running_) break;
                Sleep(static_cast<DWORD>((next.QuadPart - now.QuadPart) * 1000 / freq.QuadPart) + 1);
            }
            if (!running_) break;
            if (mode_ == Mode::Gone) {
                if (tick == 0 && instance_ == 1) callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
                continue;
            }
            if (mode_ == Mode::Mute || mode_ == Mode::Hang || (mode_ == Mode::Cease && tick >= kMisbehaveAfter))
                continue;
            if (mode_ == Mode::Vanish && tick >= kMisbehaveAfter) {
                vanished_ = true;
                continue;
            }
            // The inputs of this half are what the host played one buffer ago.
            for (int ch = 0; ch < 2; ++ch) memcpy(in_[ch] + index * kFrames, last_[ch], sizeof last_[ch]);
            if (mode_ == Mode::Corrupt && tick == kMisbehaveAfter) in_[1][index * kFrames + 7] ^= 0x0100;
            if (mode_ == Mode::Crash && tick == kMisbehaveAfter) {
                volatile int* nowhere = nullptr;
                *nowhere = 1;
            }
            if (mode_ == Mode::Reset && tick == kMisbehaveAfter && instance_ == 1)
                callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            if (mode_ == Mode::TimeInfo) {
                ASIOTime time{};
                callbacks_->bufferSwitchTimeInfo(&time, index, ASIOTrue);
            } else {
                callbacks_->bufferSwitch(index, ASIOTrue);
            }
            for (int ch = 0; ch < 2; ++ch) memcpy(last_[ch], out_[ch] + index * kFrames, sizeof last_[ch]);
            index = 1 - index;
        }
    }

    std::atomic<ULONG> refs_{0};
    long instance_;
    Mode mode_ = Mode::Loopback;
    bool inited_ = false;
    char error_[124] = {};
    ASIOCallbacks* callbacks_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<bool> vanished_{false};
    HANDLE thread_ = nullptr;
    int16_t in_[2][2 * kFrames] = {};
    int16_t out_[2][2 * kFrames] = {};
    int16_t last_[2][kFrames] = {};
};

class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        FakeAsio* fake = new (std::nothrow) FakeAsio();
        if (fake == nullptr) return E_OUTOFMEMORY;
        fake->AddRef();
        HRESULT hr = fake->QueryInterface(riid, out);
        fake->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (clsid != kFakeClsid) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, out);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }
