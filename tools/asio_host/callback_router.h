// The driver's callbacks carry no context pointer: a host hands createBuffers
// a table of plain functions, and they must find the session of the moment
// through something global. This is that one place. A session derives from
// AsioCallbackSink and routes the callbacks to itself for as long as it
// streams (CallbackRoute); the table from RoutedCallbacks() is what it gives
// the driver.
//
// The callbacks run on the driver's streaming thread: the routing takes one
// atomic load and one virtual call, no lock and no allocation, and so must
// every sink.
#pragma once

#include "asio/asio.h"

namespace krt::host {

class AsioCallbackSink {
public:
    virtual ~AsioCallbackSink() = default;

    virtual void BufferSwitch(long index, ASIOBool directProcess) = 0;
    // By default the same as BufferSwitch, with no time information returned.
    virtual ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess);
    virtual void SampleRateDidChange(ASIOSampleRate rate);
    virtual long AsioMessage(long selector, long value, void* message, double* opt) = 0;
};

// asioMessage as krthost's hosts answer it: engine version 2; reset
// requests, resyncs and latency changes taken; time info as the host's
// hooks say; overload reports only where the host counts them. The hooks run on
// whichever thread the driver asks from: no lock, no allocation.
class AnsweringSink : public AsioCallbackSink {
public:
    long AsioMessage(long selector, long value, void* message, double* opt) final;

protected:
    virtual void ResetRequested() = 0;
    // Whether the host knows kAsioSupportsTimeInfo (kAsioSelectorSupported),
    // and its answer to it.
    virtual long TimeInfoSelectorKnown() { return 1; }
    virtual long TimeInfoAnswer() { return 1; }
    // Whether kAsioOverload is answered, each report told to Overload.
    virtual bool CountsOverloads() const { return false; }
    virtual void Overload() {}
};

// Routes the callbacks to `sink` while it lives, and back to the sink routed
// to before it (none at first) when it ends. With no sink, the callbacks do
// nothing and asioMessage answers 0. Made and ended on the host's thread,
// while no driver of another sink streams.
class CallbackRoute {
public:
    explicit CallbackRoute(AsioCallbackSink* sink);
    ~CallbackRoute();
    CallbackRoute(const CallbackRoute&) = delete;
    CallbackRoute& operator=(const CallbackRoute&) = delete;

private:
    AsioCallbackSink* previous_;
};

// The sink the callbacks go to now (null when none): for functions of a
// host's own that the driver calls without a context, as the routed ones.
AsioCallbackSink* RoutedSink();

// The table to hand createBuffers: every callback routed.
ASIOCallbacks* RoutedCallbacks();
// The same with bufferSwitchTimeInfo null, as hosts without one hand it over.
ASIOCallbacks* RoutedCallbacksWithoutTimeInfo();

}  // namespace krt::host
