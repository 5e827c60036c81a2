// See callback_router.h: the one table of callback functions of a host
// process, and the sink they lead to.
#include "callback_router.h"

#include <atomic>

namespace krt::host {

namespace {

std::atomic<AsioCallbackSink*> g_sink{nullptr};
static_assert(std::atomic<AsioCallbackSink*>::is_always_lock_free, "the callbacks take no lock");

void __cdecl BufferSwitch(long index, ASIOBool directProcess) {
    if (AsioCallbackSink* s = g_sink.load(std::memory_order_acquire)) s->BufferSwitch(index, directProcess);
}

ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess) {
    AsioCallbackSink* s = g_sink.load(std::memory_order_acquire);
    return s != nullptr ? s->BufferSwitchTimeInfo(params, index, directProcess) : nullptr;
}

void __cdecl SampleRateDidChange(ASIOSampleRate rate) {
    if (AsioCallbackSink* s = g_sink.load(std::memory_order_acquire)) s->SampleRateDidChange(rate);
}

long __cdecl AsioMessage(long selector, long value, void* message, double* opt) {
    AsioCallbackSink* s = g_sink.load(std::memory_order_acquire);
    return s != nullptr ? s->AsioMessage(selector, value, message, opt) : 0;
}

ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};
ASIOCallbacks g_callbacksWithoutTimeInfo = {BufferSwitch, SampleRateDidChange, AsioMessage, nullptr};

}  // namespace

ASIOTime* AsioCallbackSink::BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool directProcess) {
    BufferSwitch(index, directProcess);
    return nullptr;
}

void AsioCallbackSink::SampleRateDidChange(ASIOSampleRate) {}

long AnsweringSink::AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            if (value == kAsioSupportsTimeInfo) return TimeInfoSelectorKnown();
            return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                           value == kAsioLatenciesChanged || (value == kAsioOverload && CountsOverloads())
                       ? 1
                       : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioResetRequest:
            ResetRequested();
            return 1;
        case kAsioResyncRequest:
        case kAsioLatenciesChanged:
            return 1;
        case kAsioSupportsTimeInfo:
            return TimeInfoAnswer();
        case kAsioOverload:
            if (!CountsOverloads()) return 0;
            Overload();
            return 1;
        default:
            return 0;
    }
}

CallbackRoute::CallbackRoute(AsioCallbackSink* sink) : previous_(g_sink.exchange(sink)) {}

CallbackRoute::~CallbackRoute() { g_sink.store(previous_); }

AsioCallbackSink* RoutedSink() { return g_sink.load(std::memory_order_acquire); }

ASIOCallbacks* RoutedCallbacks() { return &g_callbacks; }

ASIOCallbacks* RoutedCallbacksWithoutTimeInfo() { return &g_callbacksWithoutTimeInfo; }

}  // namespace krt::host
