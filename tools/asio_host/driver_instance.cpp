/*
 * Walks one driver from creation to release, announcing each call through NameStep before making
 * it. Two flags carry the state: prepared_ is set once createBuffers succeeds and running_ once
 * start does, and the teardown methods test them so that repeating one is harmless. Close calls
 * Dispose, which calls Stop, so teardown can begin from any stage.
 */
#include "driver_instance.h"

#include <algorithm>
#include <cstdio>

namespace krt::host {

bool DriverInstance::Create(std::string* why) {
    NameStep("CoCreateInstance");
    const HRESULT hr = session_.Create(entry_);
    if (FAILED(hr)) {
        char text[96];
        snprintf(text, sizeof text, "the driver could not be created (0x%08lx)", static_cast<unsigned long>(hr));
        *why = text;
        return false;
    }
    NameStep("init");
    std::string error;
    if (!session_.Init(&error)) {
        *why = "init refused: " + (error.empty() ? std::string("(no error text)") : error);
        return false;
    }
    return true;
}

ASIOError DriverInstance::ReadChannels() {
    NameStep("getChannels");
    return driver()->getChannels(&inputs_, &outputs_);
}

long DriverInstance::ListChannels(const ChannelRequest& request, ASIOBufferInfo* infos, ASIOSampleType* types) {
    long n = 0;
    for (int input = 1; input >= 0; --input) {
        if (input ? !request.inputs : !request.outputs) continue;
        // The counts stay 0 until ReadChannels has run, so listing before it finds nothing.
        const long count = std::min(input ? inputs_ : outputs_, request.maxPerDirection);
        for (long ch = 0; ch < count && n < request.capacity; ++ch) {
            if (request.wanted && !request.wanted(input != 0, ch)) continue;
            ASIOChannelInfo info{};
            info.channel = ch;
            info.isInput = input;
            NameStep("getChannelInfo");
            // A channel that fails here takes no slot, so infos and types stay dense and parallel.
            // With two channels each way, maxPerDirection 2 and capacity 3, the result is inputs 0
            // and 1, then output 0.
            if (driver()->getChannelInfo(&info) != ASE_OK) continue;
            infos[n] = ASIOBufferInfo{input, ch, {nullptr, nullptr}};
            if (types != nullptr) types[n] = info.type;
            ++n;
        }
    }
    return n;
}

ASIOError DriverInstance::CreateBuffers(ASIOBufferInfo* infos, long count, long frames, ASIOCallbacks* callbacks) {
    // The driver may call back inside createBuffers: it must be reachable then.
    if (live_ != nullptr) live_->store(driver());
    NameStep("createBuffers");
    const ASIOError e = driver()->createBuffers(infos, count, frames, callbacks);
    if (e != ASE_OK) {
        // No buffers exist after a refusal, so the pointer is withdrawn again.
        if (live_ != nullptr) live_->store(nullptr);
        return e;
    }
    prepared_ = true;
    return e;
}

bool DriverInstance::Start(std::string* why) {
    // Asked before start() because callbacks may arrive before that call returns.
    if (listener_ != nullptr && !listener_->Starting(why)) return false;
    NameStep("start");
    const ASIOError e = driver()->start();
    if (e != ASE_OK) {
        if (listener_ != nullptr) listener_->StartRefused();
        *why = "start refused (" + AsioErrorName(e) + ")";
        return false;
    }
    running_ = true;
    return true;
}

ASIOError DriverInstance::Stop() {
    if (!running_) return ASE_OK;
    // Cleared before the call, so a stop() that fails is not tried again by Dispose or Close.
    running_ = false;
    NameStep("stop");
    const ASIOError e = driver()->stop();
    if (listener_ != nullptr) listener_->Stopped();
    // Only failures are stored, so a later clean stop does not erase an earlier error.
    if (e != ASE_OK) stopAnswer_ = e;
    return e;
}

ASIOError DriverInstance::Dispose() {
    Stop();
    if (!prepared_) return ASE_OK;
    prepared_ = false;
    NameStep("disposeBuffers");
    const ASIOError e = driver()->disposeBuffers();
    // Withdrawn only after disposeBuffers returns, whatever it answered, so callbacks can still
    // reach the driver during the call.
    if (live_ != nullptr) live_->store(nullptr);
    return e;
}

void DriverInstance::Close() {
    Dispose();
    NameStep("Release");
    session_.Release();
}

}  // namespace krt::host
