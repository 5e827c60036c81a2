// Internal: the device model one process holds. It knows every endpoint, their
// states and configurations, keeps the endpoint-notification clients, and runs
// one background thread that delivers notifications (as Windows does, never on
// the caller's thread) and, for the machine-wide configuration, watches the
// registry for changes made by other processes.
#pragma once

#include "tools/virtual_device/device_clock.h"
#include "tools/virtual_device/vdev.h"

#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krt::vdev {

class Model;

// One render or capture endpoint. Lives as long as anything refers to it;
// a device that is unplugged or forgotten keeps its objects, only their state
// changes.
class Endpoint {
public:
    Endpoint(std::wstring id, bool capture) : id_(std::move(id)), capture_(capture) {}

    const std::wstring& id() const { return id_; }
    bool capture() const { return capture_; }
    EDataFlow flow() const { return capture_ ? eCapture : eRender; }
    DWORD state() const { return state_.load(std::memory_order_acquire); }

    // A copy of the device's configuration as of now.
    DeviceConfig config() const;

    // The clock of the device this endpoint belongs to (shared with its
    // other endpoint).
    std::shared_ptr<DeviceClock> clock() const { return clock_; }

    // Exclusive use of the endpoint across every process: a named kernel
    // object that exists while some client holds the endpoint.
    HRESULT AcquireExclusive(UniqueHandle* lock) const;

    // Streams initialised on this endpoint, so that losing the endpoint
    // reaches them.
    void TrackStream(const std::shared_ptr<StreamCore>& stream);
    void ForgetStream(const StreamCore* stream);

    // True when a GetBuffer failure is due (fault on demand); uses it up.
    bool TakeBufferFault();

private:
    friend class Model;
    // Marks every tracked stream invalid and stops it; returns their sessions.
    std::vector<std::shared_ptr<class SessionState>> InvalidateStreams();

    const std::wstring id_;
    const bool capture_;
    std::atomic<DWORD> state_{kStateNotPresent};
    mutable std::mutex configMutex_;
    DeviceConfig config_;
    std::shared_ptr<DeviceClock> clock_;  // set once by the model, before the endpoint is listed
    std::mutex streamsMutex_;
    std::vector<std::weak_ptr<StreamCore>> streams_;
    std::atomic<int> bufferFaults_{0};
    bool faultsSeen_ = false;  // under the model's mutex
    uint32_t faultSeq_[3] = {};
};

class Model : public std::enable_shared_from_this<Model> {
public:
    // The process's machine-wide model, created on first use: its devices are
    // those of the registry configuration, followed while it lives.
    static std::shared_ptr<Model> Shared();
    // A model for one process's own devices (LocalDevices).
    static std::shared_ptr<Model> CreateLocal();

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Replaces the set of devices. Endpoints that appear, change state or go
    // are announced to the notification clients on the model's thread.
    void Apply(std::vector<DeviceConfig> devices);

    // Picks up changes another process made, for the machine-wide model; the
    // enumerator calls it so that a change made before a call is seen by it.
    void Refresh();

    // Endpoints of a flow (eAll for both) whose state is in the mask, in
    // device order, render before capture.
    std::vector<std::shared_ptr<Endpoint>> Endpoints(EDataFlow flow, DWORD stateMask);
    // Any known endpoint, whatever its state; null when none has this id.
    std::shared_ptr<Endpoint> Find(const std::wstring& id);
    // The first active endpoint of the flow in device order; null when none.
    std::shared_ptr<Endpoint> Default(EDataFlow flow);

    void AddClient(const void* owner, IMMNotificationClient* client);
    bool RemoveClient(IMMNotificationClient* client);
    void RemoveClientsOf(const void* owner);

    // Runs a job on the model's thread.
    void Post(std::function<void()> job);
    // Waits until every job posted before this call has run (tests use it to
    // see notifications settle).
    void Flush();

private:
    explicit Model(bool followRegistry);
    void Start();
    static DWORD WINAPI ThreadEntry(void* args);
    static void ThreadMain(std::weak_ptr<Model> weak, std::shared_ptr<struct ModelSignals> signals);
    void RunJobs();
    std::shared_ptr<Endpoint> EndpointFor(const std::wstring& id, bool capture);

    // The steps of Apply. Those that take Changes run under mutex_ and only
    // record what is to follow; CarryOut does it once the lock is let go.
    struct Changes;
    // The first active endpoint of the flow in device order (under mutex_).
    std::shared_ptr<Endpoint> FirstActive(EDataFlow flow) const;
    void ListDevice(const DeviceConfig& d, std::vector<std::shared_ptr<Endpoint>>* listed, Changes* changes);
    void TakeFaultRequests(const DeviceConfig& d, const std::shared_ptr<Endpoint>& render,
                           const std::shared_ptr<Endpoint>& capture, Changes* changes);
    std::shared_ptr<Endpoint> ListEndpoint(const DeviceConfig& d, bool capture, Changes* changes);
    // Endpoints listed before but not in `listed` go unplugged and are removed.
    void UnlistGone(const std::vector<std::shared_ptr<Endpoint>>& listed, Changes* changes);
    void AnnounceDefault(EDataFlow flow, const std::shared_ptr<Endpoint>& before, Changes* changes) const;
    void CarryOut(Changes changes);
    static void InvalidateInto(Endpoint& ep, std::vector<std::shared_ptr<class SessionState>>* sessions);

    const bool followRegistry_;
    std::mutex mutex_;                                         // devices, endpoints, clients
    std::vector<DeviceConfig> devices_;                        // current set, device order
    std::vector<std::shared_ptr<Endpoint>> listed_;            // endpoints of current devices
    std::map<std::wstring, std::shared_ptr<Endpoint>> known_;  // every endpoint ever seen
    std::set<std::wstring> notified_;                          // endpoints announced as added
    struct Client {
        const void* owner;
        Microsoft::WRL::ComPtr<IMMNotificationClient> client;
    };
    std::vector<Client> clients_;
    std::mutex refreshMutex_;  // held by Refresh from reading the generation to applying it
    DWORD generation_ = 0;
    bool loaded_ = false;

    std::mutex jobMutex_;
    std::deque<std::function<void()>> jobs_;
    std::condition_variable jobsDone_;
    uint64_t jobsPosted_ = 0;
    uint64_t jobsRun_ = 0;

    std::shared_ptr<struct ModelSignals> signals_;
    UniqueHandle thread_;
    DWORD threadId_ = 0;
};

// Counts live COM objects of the module, for DllCanUnloadNow.
extern std::atomic<long> g_objectCount;

}  // namespace krt::vdev
