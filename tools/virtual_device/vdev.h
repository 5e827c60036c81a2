// The simulated USB audio device: what a test or a tool needs to plug, unplug
// and configure devices. Product code never includes this; it reaches the
// simulator only through CoCreateInstance(CLSID_MMDeviceEnumerator, ...).
//
// Two ways to bring devices in:
//  - machine-wide: `krtvdev install` points the system's enumerator class at
//    krtvdev.dll and `krtvdev plug` records devices in the registry
//    (RegistryConfig below); every process then sees the same devices.
//  - one process only: a LocalDevices object registers the simulator's class
//    object for CLSID_MMDeviceEnumerator in this process (CoRegisterClassObject)
//    and keeps its devices in memory. No class registration is touched; the
//    endpoint property keys under MMDevices are still written, because
//    discovery reads them from the registry as it does on Windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace krt::vdev {

// How an exclusive-mode buffer size is derived when a period does not hold a
// whole number of frames (44 100 Hz and 5 ms: 220.5 frames).
enum class Rounding {
    Nearest,     // 221
    Floor,       // 220
    NotAligned,  // Initialize answers AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED
};

// What the capture endpoint delivers.
enum class CaptureSource {
    Silence,
    Sine,      // full-scale fraction `sineLevel`, `sineHz`, same on both channels
    WavLoop,   // a 16-bit stereo PCM WAV file at the stream rate, looped
    Loopback,  // what this device's render endpoint played, `loopbackDelay` frames later
};

// `loopbackDelay` value ("loopback-delay=device"): the delay of a real T
// Series device's converters and USB transfer, as the driver's latency
// figures account for it (DeviceLoopbackDelay).
constexpr uint32_t kLoopbackDelayDevice = 0xFFFFFFFFu;

// What the driver reports as its round trip (input plus output latency) for
// a buffer of `frames` at `rate`, beyond one buffer each way: the converter
// and USB delay of the device, in frames. 44 100 Hz: trunc(2.0033 f +
// 44.1 x 7.9087) - 2f, about 349 frames; 48 000 Hz: trunc(1.9999 f + 48 x
// 8.0052) - 2f, 384 frames; other rates: 8 ms.
uint32_t DeviceLoopbackDelay(DWORD rate, uint32_t frames);

// Where the render endpoint's output goes.
enum class RenderSink {
    Discard,
    Wav,  // written to a WAV file (replaced at each stream start)
};

// Endpoint states as Windows reports them (DEVICE_STATE_*).
constexpr DWORD kStateActive = 0x1;
constexpr DWORD kStateDisabled = 0x2;
constexpr DWORD kStateNotPresent = 0x4;
constexpr DWORD kStateUnplugged = 0x8;

// One simulated device: one render and one capture endpoint of one USB
// audio function. Everything a test may want to vary is here.
struct DeviceConfig {
    std::wstring id;  // handle for tools and tests: letters, digits, '-', '_' (1..32)

    // Identity. The device path is bus\vendor&product&interface\instance; the
    // endpoint property "{b3f8fa53-0004-438e-9003-51a46e139bfc},2" holds
    // "{1}." followed by it, the same for both endpoints.
    std::wstring name = L"KORU T Series";  // PKEY_DeviceInterface_FriendlyName
    std::wstring bus = L"USB";
    std::wstring vendor = L"VID_2B7E";
    std::wstring product = L"PID_01A3";
    std::wstring function = L"MI_00";
    std::wstring instance;  // empty: derived from id ("7&xxxxxxxx&0&0000")
    // When set, written verbatim as the endpoint property value instead of
    // "{1}." + device path: lets discovery be fed malformed values.
    std::wstring rawPathValue;

    bool plugged = true;
    DWORD renderState = kStateActive;   // state while plugged
    DWORD captureState = kStateActive;  // state while plugged

    // Formats and timing.
    std::vector<DWORD> rates = {44100, 48000};
    Rounding rounding = Rounding::Nearest;
    uint32_t minPeriodHns = 30000;  // 3 ms

    // Audio paths.
    CaptureSource captureSource = CaptureSource::Silence;
    double sineHz = 1000.0;
    double sineLevel = 0.5;
    std::wstring captureWav;
    uint32_t loopbackDelay = 0;      // frames, or kLoopbackDelayDevice
    bool captureSilentFlag = false;  // capture packets carry AUDCLNT_BUFFERFLAGS_SILENT
    RenderSink renderSink = RenderSink::Discard;
    std::wstring renderWav;

    // Faults. A late clock holds until changed: every second event comes
    // `lateMs` late. The others are requests that every process using the
    // device acts on once: each new request carries a higher sequence number.
    uint32_t lateMs = 0;
    struct Request {
        uint32_t seq = 0;
        uint32_t value = 0;
    };
    Request disconnect;    // value: the AudioSessionDisconnectReason delivered
    Request bufferErrors;  // value: how many GetBuffer calls fail (AUDCLNT_E_BUFFER_ERROR)
    Request stall;         // value: ms the clock stops; the missed periods follow at once

    // The composed device path: bus\vendor&product&function\instance.
    std::wstring DevicePath() const;
    // The value of the endpoint property "{b3f8fa53-0004-438e-9003-51a46e139bfc},2".
    std::wstring PathValue() const;
    // Endpoint GUIDs ("{xxxxxxxx-...}", lower case), stable for one device path
    // as Windows keeps them stable for one device.
    std::wstring EndpointGuid(bool capture) const;
    // "{0.0.0.00000000}.{guid}" (render) or "{0.0.1.00000000}.{guid}" (capture).
    std::wstring EndpointId(bool capture) const;
    // Effective endpoint state: the configured one while plugged, else unplugged.
    DWORD EndpointState(bool capture) const;
};

// Checks every field; on failure returns false and describes the first bad
// field in *error. Applied to everything that comes from a command line or
// the registry before it is used.
bool Validate(const DeviceConfig& config, std::wstring* error);

// Parses "active", "disabled", "notpresent", "unplugged" (or a number).
bool ParseState(const std::wstring& text, DWORD* state);
const wchar_t* StateName(DWORD state);

// Applies one "key=value" setting (the `krtvdev set` vocabulary, see README)
// to a configuration. False and a message on an unknown key or a bad value.
bool ApplySetting(DeviceConfig* config, const std::wstring& assignment, std::wstring* error);

// The machine-wide configuration every process sees: devices under
// HKLM\SOFTWARE\krtvdev (64-bit view, so 32- and 64-bit processes share it).
// Every change raises a generation counter that running simulators watch.
namespace RegistryConfig {
// Reads all devices, in plug order. Invalid entries are skipped.
bool Load(std::vector<DeviceConfig>* devices, std::wstring* error);
// Adds or replaces a device (by id), writes its MMDevices endpoint keys and
// announces the change.
bool Store(const DeviceConfig& device, std::wstring* error);
// Forgets a device: its configuration and its endpoint keys.
bool Remove(const std::wstring& id, std::wstring* error);
// Forgets every device and the configuration key itself.
bool RemoveAll(std::wstring* error);
}  // namespace RegistryConfig

// Writes (or removes) the endpoint keys Windows keeps for a device under
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\{Render|Capture}\{GUID}.
bool WriteEndpointKeys(const DeviceConfig& device, std::wstring* error);
bool RemoveEndpointKeys(const DeviceConfig& device);

class Model;

// What one device's clock did in this process: ticks, underruns (render
// periods with no buffer queued), overruns (capture packets lost because the
// application had not taken the earlier ones), how late its ticks came, and
// the device frame at which the last started render and capture streams began.
struct DeviceStats {
    uint64_t renderTicks = 0, renderUnderruns = 0, renderStartFrame = 0;
    uint64_t captureTicks = 0, captureOverruns = 0, captureStartFrame = 0;
    // How late the clock set its events: ticks over 100 µs after their due
    // time, and the median, 99th percentile and maximum (10 µs resolution
    // below 1 ms, 1 ms above).
    uint64_t lateTicks = 0, lateP50Us = 0, lateP99Us = 0, lateMaxUs = 0;
};

// Devices simulated for this process only. Construct on a thread with COM
// initialised; from then on CoCreateInstance(CLSID_MMDeviceEnumerator, ...)
// in this process answers with these devices. The destructor revokes the
// registration and removes the endpoint keys of the devices it wrote.
class LocalDevices {
public:
    LocalDevices();
    ~LocalDevices();
    LocalDevices(const LocalDevices&) = delete;
    LocalDevices& operator=(const LocalDevices&) = delete;

    // S_OK when the class object is registered.
    HRESULT registration() const { return registration_; }

    // Adds a device, or replaces the one with the same id (plugging it in
    // if it was unplugged). Running streams of a replaced device see the new
    // settings where they can take effect at once (faults, audio paths).
    bool Plug(const DeviceConfig& device, std::wstring* error = nullptr);
    // The device's endpoints go to DEVICE_STATE_UNPLUGGED; streams on them are
    // invalidated and their sessions disconnected (device removal).
    bool Unplug(const std::wstring& id);
    // Forgets a device entirely (endpoints disappear from every enumeration).
    bool Remove(const std::wstring& id);
    // Raises a fault: "disconnect" (value: reason), "getbuffer-fail"
    // (value: count) or "stall" (value: ms). It reaches running streams.
    bool Fault(const std::wstring& id, const std::wstring& kind, uint32_t value, std::wstring* error = nullptr);
    // Applies "key=value" settings to a device.
    bool Set(const std::wstring& id, const std::vector<std::wstring>& assignments, std::wstring* error = nullptr);
    std::vector<DeviceConfig> List() const;
    // Counters of the device's streams in this process (zero when unknown).
    DeviceStats Stats(const std::wstring& id);
    // Waits until the notifications of every earlier change have been
    // delivered (they run on the model's own thread, as on Windows).
    void Flush();

    // The model behind these devices (for the fault calls of later layers).
    Model& model() { return *model_; }

private:
    bool Store(const DeviceConfig& device, std::wstring* error);
    void Publish();

    std::shared_ptr<Model> model_;
    std::vector<DeviceConfig> devices_;
    DWORD cookie_ = 0;
    HRESULT registration_ = E_FAIL;
};

}  // namespace krt::vdev
