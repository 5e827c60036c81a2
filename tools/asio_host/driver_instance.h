// One driver instance as a host holds it through its whole life: created
// through COM, initialised, its buffers made with the host's callbacks,
// started and stopped, the buffers disposed and the object released, each
// step undone once and in the order hosts undo them (Close, and the
// destructor, do whatever is still to do).
//
// A stress host names every driver call first so that its watchdog can say
// which one hung: `names`, when given, is told each call's name just before
// it. A host that guards whole stretches of calls instead (krthost run) arms
// its watchdog around them from outside. A host whose own threads or
// callbacks call the driver (outputReady in the switch, a position poller)
// reads it from `live`, which holds the driver exactly while its buffers
// exist.
#pragma once

#include "asio/asio.h"
#include "asio_session.h"
#include "driver_registry.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace krt::host {

// Told the name of each driver call just before it is made, on the thread
// that makes it.
class CallNames {
public:
    // `what` is a string literal: a watchdog may read it from its own thread.
    virtual void Step(const char* what) = 0;

protected:
    ~CallNames() = default;
};

// Whether a host activates channel `channel` of a direction; asked before
// its getChannelInfo.
using ChannelWanted = std::function<bool(bool input, long channel)>;

// The channels ListChannels activates: inputs first, then outputs.
struct ChannelRequest {
    bool inputs = true;
    bool outputs = true;
    long maxPerDirection = 0;  // at most this many of each direction
    long capacity = 0;         // at most this many in all: what `infos` holds
    ChannelWanted wanted;      // empty: every channel
};

// Told around the instance's start and stop, on the thread that calls them:
// what the host records about each stretch of streaming.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    // Before start(); false (with `why`) keeps the instance from starting.
    virtual bool Starting(std::string* why) = 0;
    // start() refused: what Starting began is undone.
    virtual void StartRefused() = 0;
    // After stop(), whatever it answered.
    virtual void Stopped() = 0;
};

// The channels a host streams with, up to `kPerDirection` of each direction:
// set on the host's thread before createBuffers (ListChannels fills `infos`
// and `types`), read by its callbacks while the driver streams; `driver`
// serves as the instance's `live`.
template <size_t kPerDirection>
struct StreamChannels {
    std::atomic<IASIO*> driver{nullptr};
    ASIOBufferInfo infos[kPerDirection * 2] = {};
    ASIOSampleType types[kPerDirection * 2] = {};
    long numInfos = 0;
    long frames = 0;
    double rate = 0;
};

class DriverInstance {
public:
    explicit DriverInstance(const DriverEntry& entry, CallNames* names = nullptr, std::atomic<IASIO*>* live = nullptr,
                            StreamListener* listener = nullptr)
        : entry_(entry), names_(names), live_(live), listener_(listener) {}
    ~DriverInstance() { Close(); }
    DriverInstance(const DriverInstance&) = delete;
    DriverInstance& operator=(const DriverInstance&) = delete;

    // CoCreateInstance and init; false with the reason in `why`.
    bool Create(std::string* why);
    // getChannels, kept for inputs() and outputs().
    ASIOError ReadChannels();

    IASIO* driver() const { return session_.driver(); }
    long inputs() const { return inputs_; }
    long outputs() const { return outputs_; }

    // The channels a host activates: those of `request` that getChannelInfo
    // answers; `types` (may be null) gets each one's sample type. Returns how
    // many went into `infos`.
    long ListChannels(const ChannelRequest& request, ASIOBufferInfo* infos, ASIOSampleType* types);
    // Every channel of the chosen directions, at most `maxPerDirection` of
    // each; `infos` holds 2 * maxPerDirection.
    long ListChannels(bool inputs, bool outputs, long maxPerDirection, ASIOBufferInfo* infos, ASIOSampleType* types) {
        return ListChannels(ChannelRequest{inputs, outputs, maxPerDirection, 2 * maxPerDirection, {}}, infos, types);
    }

    // createBuffers with the host's callbacks; on ASE_OK the buffers are the
    // instance's to dispose.
    ASIOError CreateBuffers(ASIOBufferInfo* infos, long count, long frames, ASIOCallbacks* callbacks);
    // start(); refused when the listener says no (`why` says why) or the
    // driver does ("start refused (ASE_...)").
    bool Start(std::string* why);
    // stop() when started; ASE_OK otherwise.
    ASIOError Stop();
    // The last answer of stop() other than ASE_OK; ASE_OK when there was none.
    ASIOError stopAnswer() const { return stopAnswer_; }
    // Stop, then disposeBuffers when there are buffers; ASE_OK otherwise.
    ASIOError Dispose();
    // Dispose, then release the object.
    void Close();

    bool prepared() const { return prepared_; }
    bool running() const { return running_; }

    // Names a call the host makes on driver() itself, as the instance names its own.
    void NameStep(const char* what) const {
        if (names_ != nullptr) names_->Step(what);
    }

private:
    const DriverEntry& entry_;
    CallNames* const names_;
    std::atomic<IASIO*>* const live_;
    StreamListener* const listener_;
    AsioSession session_;
    long inputs_ = 0;
    long outputs_ = 0;
    bool prepared_ = false;
    bool running_ = false;
    ASIOError stopAnswer_ = ASE_OK;
};

}  // namespace krt::host
