#include "tools/virtual_device/model.h"

#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/session.h"
#include "shared/win_raii.h"

#include <audioclient.h>
#include <audiopolicy.h>

namespace krt::vdev {

std::atomic<long> g_objectCount{0};

// What the model's thread waits on. Shared with the thread so that it can
// outlive the model when the model's last reference goes on that thread.
struct ModelSignals {
    UniqueHandle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    bool followRegistry = false;
};

namespace {

// How often the machine-wide model looks at the registry's generation counter
// while nothing else wakes it: when the configuration key cannot be watched
// (it does not exist yet), and, when it is watched, in case the watch missed
// a change (the key deleted and made anew). Every look costs a timed wait and
// registry reads, each a request to the Wine server; in the emulated 32-bit
// machine that processor time is taken from the streams it paces
// (docs/32-bit.md).
constexpr DWORD kPollMs = 25;
constexpr DWORD kWatchedPollMs = 1000;

}  // namespace

DeviceConfig Endpoint::config() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return config_;
}

HRESULT Endpoint::AcquireExclusive(UniqueHandle* lock) const {
    std::wstring name = L"krtvdev-exclusive-" + id_;
    // Not every implementation clears the last error when the object is new.
    SetLastError(ERROR_SUCCESS);
    UniqueHandle h(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    if (!h) return E_OUTOFMEMORY;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return AUDCLNT_E_DEVICE_IN_USE;
    *lock = std::move(h);
    return S_OK;
}

void Endpoint::TrackStream(const std::shared_ptr<StreamCore>& stream) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->expired())
            it = streams_.erase(it);
        else
            ++it;
    }
    streams_.push_back(stream);
}

void Endpoint::ForgetStream(const StreamCore* stream) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
        auto s = it->lock();
        if (!s || s.get() == stream)
            it = streams_.erase(it);
        else
            ++it;
    }
}

bool Endpoint::TakeBufferFault() {
    int n = bufferFaults_.load(std::memory_order_relaxed);
    while (n > 0) {
        if (bufferFaults_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

std::vector<std::shared_ptr<SessionState>> Endpoint::InvalidateStreams() {
    std::vector<std::shared_ptr<StreamCore>> streams;
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        for (auto& w : streams_)
            if (auto s = w.lock()) streams.push_back(s);
    }
    std::vector<std::shared_ptr<SessionState>> sessions;
    for (auto& s : streams) {
        s->invalidated.store(true, std::memory_order_release);
        if (clock_) clock_->Stop(s);
        if (s->session) sessions.push_back(s->session);
    }
    return sessions;
}

std::shared_ptr<Model> Model::Shared() {
    static std::mutex mutex;
    static std::weak_ptr<Model> instance;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Model> model = instance.lock();
    if (!model) {
        model.reset(new Model(true));
        model->Refresh();
        model->Start();
        instance = model;
    }
    return model;
}

std::shared_ptr<Model> Model::CreateLocal() {
    std::shared_ptr<Model> model(new Model(false));
    model->Start();
    return model;
}

Model::Model(bool followRegistry) : followRegistry_(followRegistry), signals_(std::make_shared<ModelSignals>()) {
    signals_->followRegistry = followRegistry;
}

namespace {

struct ModelThreadArgs {
    std::weak_ptr<Model> weak;
    std::shared_ptr<ModelSignals> signals;
};

}  // namespace

// Made with CreateThread, so that its start address lies in this module and
// a host that attributes processor time by module counts it as the device's.
DWORD WINAPI Model::ThreadEntry(void* argument) {
    std::unique_ptr<ModelThreadArgs> args(static_cast<ModelThreadArgs*>(argument));
    ThreadMain(std::move(args->weak), std::move(args->signals));
    return 0;
}

void Model::Start() {
    auto args = std::make_unique<ModelThreadArgs>(ModelThreadArgs{weak_from_this(), signals_});
    DWORD id = 0;
    thread_.reset(CreateThread(nullptr, 0, &Model::ThreadEntry, args.get(), 0, &id));
    if (thread_) {
        static_cast<void>(args.release());  // the thread owns them now
        threadId_ = id;
    }
}

Model::~Model() {
    SetEvent(signals_->stop.get());
    if (thread_ && threadId_ != GetCurrentThreadId()) WaitForSingleObject(thread_.get(), INFINITE);
    // Otherwise the last reference went on the model's own thread: it ends by itself.
}

void Model::ThreadMain(std::weak_ptr<Model> weak, std::shared_ptr<ModelSignals> signals) {
    // Notification clients are called from here; COM must be usable on it.
    ScopedComInit com(COINIT_MULTITHREADED);
    // The machine-wide model hears of a change of the configuration at once
    // (ConfigWatch) and looks now and then all the same (kWatchedPollMs).
    ConfigWatch watch;
    bool watching = signals->followRegistry && watch.Watch();
    HANDLE handles[3] = {signals->stop.get(), signals->wake.get(), watch.event()};
    const DWORD count = signals->followRegistry && watch.event() != nullptr ? 3 : 2;
    for (;;) {
        const DWORD timeout = !signals->followRegistry ? INFINITE : watching ? kWatchedPollMs : kPollMs;
        DWORD w = WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (w == WAIT_OBJECT_0) break;
        // Asked again before the generation is read: a change meanwhile sets
        // the event once more.
        if (signals->followRegistry && (w == WAIT_OBJECT_0 + 2 || w == WAIT_TIMEOUT || !watching))
            watching = watch.Watch();
        std::shared_ptr<Model> model = weak.lock();
        if (!model) break;
        if (model->followRegistry_) model->Refresh();
        model->RunJobs();
    }
}

void Model::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        jobs_.push_back(std::move(job));
        ++jobsPosted_;
    }
    SetEvent(signals_->wake.get());
}

void Model::RunJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> lock(jobMutex_);
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        // What the job holds (a notification client's reference) goes before
        // the job counts as run: a caller of Flush may destroy it next.
        job = nullptr;
        {
            std::lock_guard<std::mutex> lock(jobMutex_);
            ++jobsRun_;
        }
        jobsDone_.notify_all();
    }
}

void Model::Flush() {
    if (threadId_ == GetCurrentThreadId()) {
        RunJobs();
        return;
    }
    std::unique_lock<std::mutex> lock(jobMutex_);
    const uint64_t target = jobsPosted_;
    jobsDone_.wait_for(lock, std::chrono::seconds(10), [&] { return jobsRun_ >= target; });
}

void Model::Refresh() {
    if (!followRegistry_) return;
    // One refresh at a time, from reading the generation to applying what it
    // names: a second caller (the model's poll and an enumerator call race)
    // must not find the new generation recorded and return before the devices
    // it names are in place.
    std::lock_guard<std::mutex> refreshing(refreshMutex_);
    DWORD g = ReadGeneration();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded_ && g == generation_) return;
        loaded_ = true;
        generation_ = g;
    }
    std::vector<DeviceConfig> devices;
    RegistryConfig::Load(&devices, nullptr);
    Apply(std::move(devices));
}

std::shared_ptr<Endpoint> Model::EndpointFor(const std::wstring& id, bool capture) {
    auto it = known_.find(id);
    if (it != known_.end()) return it->second;
    auto ep = std::make_shared<Endpoint>(id, capture);
    known_.emplace(id, ep);
    return ep;
}

// What one Apply decided under the model's lock, carried out after it: the
// clocks take their configuration, streams stop, faults act and clients hear
// of it without the lock held (a client may call back into the model).
struct Model::Changes {
    using Notify = std::function<void(IMMNotificationClient*)>;
    struct Disconnect {
        std::shared_ptr<Endpoint> endpoints[2];
        uint32_t reason;
    };
    std::vector<Notify> notes;
    std::vector<std::pair<std::shared_ptr<DeviceClock>, DeviceConfig>> configure;
    std::vector<std::shared_ptr<Endpoint>> lost;  // endpoints that left the active state
    std::vector<Disconnect> disconnects;
    std::vector<std::pair<std::shared_ptr<DeviceClock>, uint32_t>> stalls;
    std::vector<Microsoft::WRL::ComPtr<IMMNotificationClient>> clients;
};

void Model::Apply(std::vector<DeviceConfig> devices) {
    Changes changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::shared_ptr<Endpoint> oldDefault[2] = {FirstActive(eRender), FirstActive(eCapture)};
        std::vector<std::shared_ptr<Endpoint>> listed;
        for (const DeviceConfig& d : devices) ListDevice(d, &listed, &changes);
        UnlistGone(listed, &changes);
        listed_ = std::move(listed);
        devices_ = std::move(devices);
        AnnounceDefault(eRender, oldDefault[0], &changes);
        AnnounceDefault(eCapture, oldDefault[1], &changes);
        for (const Client& c : clients_) changes.clients.push_back(c.client);
    }
    CarryOut(std::move(changes));
}

std::shared_ptr<Endpoint> Model::FirstActive(EDataFlow flow) const {
    for (const auto& ep : listed_)
        if (ep->flow() == flow && ep->state() == kStateActive) return ep;
    return nullptr;
}

void Model::ListDevice(const DeviceConfig& d, std::vector<std::shared_ptr<Endpoint>>* listed, Changes* changes) {
    // Both endpoints of a device run on one clock.
    std::shared_ptr<Endpoint> render = EndpointFor(d.EndpointId(false), false);
    std::shared_ptr<Endpoint> capture = EndpointFor(d.EndpointId(true), true);
    if (!render->clock_) render->clock_ = capture->clock_ ? capture->clock_ : std::make_shared<DeviceClock>();
    if (!capture->clock_) capture->clock_ = render->clock_;
    changes->configure.emplace_back(render->clock_, d);
    TakeFaultRequests(d, render, capture, changes);
    for (bool isCapture : {false, true}) listed->push_back(ListEndpoint(d, isCapture, changes));
}

void Model::TakeFaultRequests(const DeviceConfig& d, const std::shared_ptr<Endpoint>& render,
                              const std::shared_ptr<Endpoint>& capture, Changes* changes) {
    // A process acts on the requests made after it first saw the device.
    const uint32_t seqs[3] = {d.disconnect.seq, d.bufferErrors.seq, d.stall.seq};
    if (render->faultsSeen_) {
        if (seqs[0] != render->faultSeq_[0]) changes->disconnects.push_back({{render, capture}, d.disconnect.value});
        if (seqs[1] != render->faultSeq_[1]) {
            render->bufferFaults_.store(static_cast<int>(d.bufferErrors.value));
            capture->bufferFaults_.store(static_cast<int>(d.bufferErrors.value));
        }
        if (seqs[2] != render->faultSeq_[2]) changes->stalls.emplace_back(render->clock_, d.stall.value);
    }
    render->faultsSeen_ = true;
    for (int i = 0; i < 3; ++i) render->faultSeq_[i] = seqs[i];
}

std::shared_ptr<Endpoint> Model::ListEndpoint(const DeviceConfig& d, bool capture, Changes* changes) {
    std::wstring id = d.EndpointId(capture);
    bool isNew = notified_.insert(id).second;
    bool wasListed = false;
    for (const auto& ep : listed_) wasListed = wasListed || ep->id() == id;
    std::shared_ptr<Endpoint> ep = EndpointFor(id, capture);
    {
        std::lock_guard<std::mutex> cl(ep->configMutex_);
        ep->config_ = d;
    }
    DWORD state = d.EndpointState(capture);
    DWORD old = ep->state_.exchange(state, std::memory_order_acq_rel);
    if (old == kStateActive && state != kStateActive) changes->lost.push_back(ep);
    if (isNew || !wasListed) changes->notes.push_back([id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
    if (old != state || isNew || !wasListed)
        changes->notes.push_back([id, state](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), state); });
    return ep;
}

void Model::UnlistGone(const std::vector<std::shared_ptr<Endpoint>>& listed, Changes* changes) {
    for (const auto& ep : listed_) {
        bool still = false;
        for (const auto& n : listed) still = still || n == ep;
        if (still) continue;
        std::wstring id = ep->id();
        DWORD old = ep->state_.exchange(kStateUnplugged, std::memory_order_acq_rel);
        if (old == kStateActive) changes->lost.push_back(ep);
        if (old != kStateUnplugged)
            changes->notes.push_back(
                [id](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), kStateUnplugged); });
        changes->notes.push_back([id](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
    }
}

void Model::AnnounceDefault(EDataFlow flow, const std::shared_ptr<Endpoint>& before, Changes* changes) const {
    std::shared_ptr<Endpoint> now = FirstActive(flow);
    if (now == before) return;
    std::wstring id = now ? now->id() : std::wstring();
    bool none = !now;
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        changes->notes.push_back([flow, role, id, none](IMMNotificationClient* c) {
            c->OnDefaultDeviceChanged(flow, role, none ? nullptr : id.c_str());
        });
    }
}

void Model::CarryOut(Changes changes) {
    for (auto& [clock, config] : changes.configure) clock->Configure(config);
    // Streams on a lost endpoint stop at once; their sessions hear why on the
    // model's thread.
    std::vector<std::shared_ptr<SessionState>> sessions;
    for (auto& ep : changes.lost) InvalidateInto(*ep, &sessions);
    if (!sessions.empty()) {
        Post([sessions = std::move(sessions)] {
            for (auto& s : sessions) s->Disconnect(DisconnectReasonDeviceRemoval);
        });
    }
    for (auto& d : changes.disconnects) {
        std::vector<std::shared_ptr<SessionState>> gone;
        for (auto& ep : d.endpoints) InvalidateInto(*ep, &gone);
        if (gone.empty()) continue;
        auto reason = static_cast<AudioSessionDisconnectReason>(d.reason);
        Post([gone = std::move(gone), reason] {
            for (auto& s : gone) s->Disconnect(reason);
        });
    }
    for (auto& [clock, ms] : changes.stalls) clock->Stall(ms);
    if (changes.notes.empty() || changes.clients.empty()) return;
    Post([notes = std::move(changes.notes), clients = std::move(changes.clients)] {
        for (const auto& client : clients)
            for (const Changes::Notify& n : notes) n(client.Get());
    });
}

void Model::InvalidateInto(Endpoint& ep, std::vector<std::shared_ptr<SessionState>>* sessions) {
    for (auto& s : ep.InvalidateStreams()) sessions->push_back(std::move(s));
}

std::vector<std::shared_ptr<Endpoint>> Model::Endpoints(EDataFlow flow, DWORD stateMask) {
    std::vector<std::shared_ptr<Endpoint>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (bool capture : {false, true}) {
        if (flow != eAll && (flow == eCapture) != capture) continue;
        for (const auto& ep : listed_)
            if (ep->capture() == capture && (ep->state() & stateMask) != 0) out.push_back(ep);
    }
    return out;
}

std::shared_ptr<Endpoint> Model::Find(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& ep : listed_)
        if (ep->id() == id) return ep;
    return nullptr;
}

std::shared_ptr<Endpoint> Model::Default(EDataFlow flow) {
    std::lock_guard<std::mutex> lock(mutex_);
    return FirstActive(flow);
}

void Model::AddClient(const void* owner, IMMNotificationClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.push_back({owner, client});
}

bool Model::RemoveClient(IMMNotificationClient* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->client.Get() == client) {
            clients_.erase(it);
            return true;
        }
    }
    return false;
}

void Model::RemoveClientsOf(const void* owner) {
    std::vector<Client> gone;  // released outside the lock: a client's destructor may call back
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->owner == owner) {
                gone.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace krt::vdev
