// One driver instance as a host holds it through its whole life: created
// through COM, initialised, its buffers made with the host's callbacks,
// started and stopped, the buffers disposed and the object released, each
// step undone once and in the order hosts undo them (Close, and the
// destructor, do whatever is still to do).
//
// A stress host names every driver call first so that its watchdog can say
// which one hung: `step`, when given, is called with the call's name (a
// string literal) just before it. A host whose own threads or callbacks call
// the driver (outputReady in the switch, a position poller) reads it from
// `live`, which holds the driver exactly while its buffers exist.
#pragma once

#include "asio/asio.h"
#include "asio_session.h"
#include "driver_registry.h"

#include <atomic>
#include <string>

namespace krt::host {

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

class DriverInstance {
public:
    using StepFn = void (*)(const char* what);

    explicit DriverInstance(const DriverEntry& entry, StepFn step = nullptr, std::atomic<IASIO*>* live = nullptr,
                            StreamListener* listener = nullptr)
        : entry_(entry), step_(step), live_(live), listener_(listener) {}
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

    // The channels a host activates: inputs first, then outputs, at most
    // `maxPerDirection` of each, those getChannelInfo answers; `types` (may
    // be null) gets each one's sample type. Returns how many went into
    // `infos`, which holds 2 * maxPerDirection.
    long ListChannels(bool inputs, bool outputs, long maxPerDirection, ASIOBufferInfo* infos, ASIOSampleType* types);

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

private:
    void NameStep(const char* what) const {
        if (step_ != nullptr) step_(what);
    }

    const DriverEntry& entry_;
    const StepFn step_;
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
