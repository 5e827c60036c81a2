// The IASIO operations that need the streaming engine (buffers, endpoint
// streams, the streaming thread). This build has no streaming engine, so they
// report themselves as not present in every state.
#include "asio_driver/krasio.h"

namespace krt {

ASIOError KRASIO::start() { return ASE_NotPresent; }

ASIOError KRASIO::stop() { return ASE_NotPresent; }

ASIOError KRASIO::canSampleRate(ASIOSampleRate) { return ASE_NotPresent; }

ASIOError KRASIO::getSampleRate(ASIOSampleRate*) { return ASE_NotPresent; }

ASIOError KRASIO::setSampleRate(ASIOSampleRate) { return ASE_NotPresent; }

ASIOError KRASIO::createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*) { return ASE_NotPresent; }

ASIOError KRASIO::disposeBuffers() { return ASE_NotPresent; }

ASIOError KRASIO::outputReady() { return ASE_NotPresent; }

}  // namespace krt
