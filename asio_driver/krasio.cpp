// Construction of the driver object, its COM identity and the loading of the
// user's settings.
#include "asio_driver/krasio.h"

#include "asio_driver/buffer_length.h"
#include "asio_driver/driver_ids.h"
#include "asio_driver/endpoint_stream.h"

#include <cwchar>
#include <new>

namespace krt {

KRASIO::KRASIO(IUnknown* outer, HRESULT* result) : CUnknown(L"KRASIO", outer, result) {}

CUnknown* KRASIO::CreateInstance(IUnknown* outer, HRESULT* result) { return new (std::nothrow) KRASIO(outer, result); }

HRESULT STDMETHODCALLTYPE KRASIO::QueryInterface(REFIID iid, void** object) {
    return owner()->QueryInterface(iid, object);
}

ULONG STDMETHODCALLTYPE KRASIO::AddRef() { return owner()->AddRef(); }

ULONG STDMETHODCALLTYPE KRASIO::Release() { return owner()->Release(); }

HRESULT STDMETHODCALLTYPE KRASIO::innerQueryInterface(REFIID iid, void** object) {
    // Hosts ask for the driver interface by the driver's class identifier.
    if (IsEqualIID(iid, CLSID_KRASIO)) return handOut(static_cast<IASIO*>(this), object);
    return CUnknown::innerQueryInterface(iid, object);
}

DriverState KRASIO::stateOfObjects() const {
    if (prepared) return prepared->running ? Running : Prepared;
    return watcherThread ? Initialized : Uninitialized;
}

void KRASIO::publishState() {
    KRT_THREAD_CHECK(holdsStopMutex());
    state = stateOfObjects();
}

void KRASIO::replacePrepared(std::unique_ptr<PreparedState> made) {
    KRT_THREAD_CHECK(holdsStopMutex());
    // Its run streams the buffers about to go: stopped the way stop does it.
    // The stop lets go of the lock while it waits: whatever came in
    // meanwhile is stopped too before the buffers go.
    while (prepared && prepared->running) stopLocked();
    prepared = std::move(made);
    publishState();
}

void KRASIO::replaceRunning(std::unique_ptr<RunningState> made) {
    KRT_THREAD_CHECK(holdsStopMutex());
    // A run without buffers is dropped here, its thread joined.
    if (prepared) prepared->running = std::move(made);
    publishState();
}

void KRASIO::ChangeTimeFlags(unsigned long set, unsigned long clear) {
    static_assert(sizeof(ASIOTime::timeInfo.flags) == sizeof(LONG), "the flags are one 32-bit word");
    if ((set == 0 && clear == 0) || !prepared) return;
    auto* flags = reinterpret_cast<volatile LONG*>(&prepared->asioTime.timeInfo.flags);
    // Stored only if no other thread changed the word since it was read;
    // otherwise worked out again from what that thread left.
    LONG seen = InterlockedCompareExchange(flags, 0, 0);
    for (;;) {
        const LONG wanted = (seen | static_cast<LONG>(set)) & ~static_cast<LONG>(clear);
        pausePoints.At(this, PausePoint::TimeFlagsRead);
        const LONG found = InterlockedCompareExchange(flags, wanted, seen);
        if (found == seen) return;
        seen = found;
    }
}

void KRASIO::deriveFrameCounts() {
    preferredFrames = PreferredHostFrames(bufferSetting.load(), sampleRate.load());
    // Until a host creates buffers of its own length, the length in use is
    // the preferred one.
    bufferFrames = preferredFrames.load();
    halfBytes = bytesPerSample * bufferFrames.load();
}

void KRASIO::loadSettings() {
    environment->ReadSettings(settings);
    environment->FindDevices(devices);
    devices.SelectByPath(settings.selected);

    // The stored values as the settings program would have written them;
    // `settings` itself keeps what the key holds, for what is written back.
    const DriverSettings taken = InWrittenRange(settings);
    int index = -1;
    if (devices.FindSelected(index)) {
        rateLocked = settings.lock != 0;
        notifyDropOut = settings.notify != 0;
        bufferSetting = taken.buffer_size;
        sampleRate = taken.sampling_rate;
        wcsncpy_s(devicePath, settings.selected, _TRUNCATE);
        numInputs = numOutputs = 2;
    } else if (devices.HasDevices()) {
        // Nothing chosen, or the chosen device is gone: the first device
        // becomes the stored choice, at the rate every device supports.
        devices.SelectIndex(0);
        rateLocked = settings.lock != 0;
        notifyDropOut = settings.notify != 0;
        bufferSetting = taken.buffer_size;
        sampleRate = 44100;
        devicePath[0] = L'\0';
        devices.CopySelectedPath(devicePath, kDevicePathCapacity);
        numInputs = numOutputs = 2;
        settings.sampling_rate = 44100;
        wcsncpy_s(settings.selected, devicePath, _TRUNCATE);
        WriteSettings(settings);
    } else {
        rateLocked = kDefaultSettings.lock != 0;
        notifyDropOut = kDefaultSettings.notify != 0;
        bufferSetting = kDefaultSettings.buffer_size;
        sampleRate = kDefaultSettings.sampling_rate;
        devicePath[0] = L'\0';
        numInputs = numOutputs = 0;
    }

    bitsPerSample = 16;
    bytesPerSample = bitsPerSample / 8;
    deriveFrameCounts();
}

}  // namespace krt
