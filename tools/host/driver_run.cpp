#include "driver_run.h"

#include "tools/asio_host/callback_router.h"

#include <algorithm>
#include <cstdio>

namespace krt::host {

namespace {

// How long a call into the driver may take before the watchdog gives up:
// creating and initialising may probe the device; starting and stopping are
// quick in any driver that works.
constexpr DWORD kOpenMs = 20000;
constexpr DWORD kStopMs = 5000;

bool Selected(const ChannelSelection& sel, long ch) {
    return sel.all || std::find(sel.channels.begin(), sel.channels.end(), ch) != sel.channels.end();
}

bool SupportedType(ASIOSampleType type) {
    return type == ASIOSTInt16LSB || type == ASIOSTInt32LSB || type == ASIOSTFloat32LSB;
}

}  // namespace

int DriverRun::Open(bool first, std::string* why, RunReport* report) {
    CallWatchdog::Guard guard(watchdog_, "creating, initialising and starting the driver", kOpenMs);
    Format format;
    int code = CreateAndInit(why);
    if (code == kExitOk) code = CountChannels(first, why);
    if (code == kExitOk) code = ChooseFormat(&format, why);
    if (code == kExitOk) code = ChooseChannels(why);
    if (code == kExitOk) code = CreateBuffers(format, why);
    if (code != kExitOk) return code;
    Describe(format, report);
    return Start(why);
}

int DriverRun::CreateAndInit(std::string* why) { return instance_.Create(why) ? kExitOk : kExitRefused; }

int DriverRun::CountChannels(bool first, std::string* why) {
    if (instance_.ReadChannels() != ASE_OK) {
        *why = "getChannels failed";
        return kExitRefused;
    }
    if (instance_.inputs() + instance_.outputs() != 0) return kExitOk;
    if (!first) {
        *why = "the device went away: after the reset the driver offers no channels";
        return kExitDeviceLost;
    }
    *why = "the driver offers no channels: is the device connected?";
    return kExitRefused;
}

int DriverRun::ChooseFormat(Format* format, std::string* why) {
    IASIO* d = instance_.driver();
    // Some hosts read the size once and keep it across a rate change.
    long cachedPreferred = 0;
    if (settings_.sizeBeforeRate) {
        long a = 0, b = 0, g = 0;
        if (d->getBufferSize(&a, &b, &cachedPreferred, &g) != ASE_OK || cachedPreferred <= 0) {
            *why = "getBufferSize failed";
            return kExitRefused;
        }
    }
    if (settings_.rate > 0) {
        ASIOError e = d->canSampleRate(settings_.rate);
        if (e == ASE_OK) e = d->setSampleRate(settings_.rate);
        if (e != ASE_OK) {
            char buf[96];
            snprintf(buf, sizeof buf, "the driver refused %.0f Hz (%s)", settings_.rate, AsioErrorName(e).c_str());
            *why = buf;
            return kExitRefused;
        }
    }
    d->getSampleRate(&format->rate);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (d->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK || preferred <= 0) {
        *why = "getBufferSize failed";
        return kExitRefused;
    }
    if (settings_.frames > 0) {
        preferred = settings_.frames;
    } else if (cachedPreferred > 0) {
        preferred = cachedPreferred;
    }
    format->frames = preferred;
    return kExitOk;
}

int DriverRun::ChooseChannels(std::string* why) {
    constexpr long kCapacity = static_cast<long>(kMaxChannels * 2);
    ChannelRequest request{true, true, kCapacity, kCapacity, [this](bool input, long ch) {
                               return Selected(input ? settings_.inputs : settings_.outputs, ch);
                           }};
    s_->numInfos = instance_.ListChannels(request, s_->infos, s_->types);
    for (long c = 0; c < s_->numInfos; ++c) {
        if (SupportedType(s_->types[c])) continue;
        *why = std::string("channel sample type ") + SampleTypeName(s_->types[c]) + " is not supported by krthost";
        return kExitFailure;
    }
    return kExitOk;
}

int DriverRun::CreateBuffers(const Format& format, std::string* why) {
    s_->frames = format.frames;
    s_->rate = format.rate;
    s_->outFrame = 0;
    s_->keptInput[0] = s_->keptInput[1] = -1;
    for (long c = 0, k = 0; c < s_->numInfos && k < 2; ++c) {
        if (s_->infos[c].isInput) s_->keptInput[k++] = c;
    }
    const ASIOError e = instance_.CreateBuffers(s_->infos, s_->numInfos, format.frames, RoutedCallbacks());
    if (e != ASE_OK) {
        *why = "createBuffers refused (" + AsioErrorName(e) + ")";
        return kExitRefused;
    }
    return kExitOk;
}

void DriverRun::Describe(const Format& format, RunReport* report) {
    // Valid once the buffers exist; a reset may change them.
    long inLatency = 0, outLatency = 0;
    if (instance_.driver()->getLatencies(&inLatency, &outLatency) == ASE_OK) {
        report->reportedInputLatency = inLatency;
        report->reportedOutputLatency = outLatency;
    } else {
        report->reportedInputLatency = report->reportedOutputLatency = -1;
    }
    report->rate = format.rate;
    report->bufferFrames = format.frames;
    report->periodMs = format.rate > 0 ? format.frames * 1000.0 / format.rate : 0;
    report->inputs = report->outputs = 0;
    for (long c = 0; c < s_->numInfos; ++c) (s_->infos[c].isInput ? report->inputs : report->outputs)++;
}

int DriverRun::Start(std::string* why) { return instance_.Start(why) ? kExitOk : kExitRefused; }

bool DriverRun::Starting(std::string*) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s_->lastTick.store(now.QuadPart);
    startedAt_ = now.QuadPart;
    return true;
}

ASIOError DriverRun::Stop() {
    if (!instance_.running()) return ASE_OK;
    CallWatchdog::Guard guard(watchdog_, "stop", kStopMs);
    return instance_.Stop();
}

void DriverRun::Close() {
    Stop();
    CallWatchdog::Guard guard(watchdog_, "disposeBuffers and release", kStopMs);
    instance_.Close();
}

}  // namespace krt::host
