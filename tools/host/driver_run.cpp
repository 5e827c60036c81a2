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
    long ins = 0, outs = 0;
    Format format;
    int code = CreateAndInit(why);
    if (code == kExitOk) code = CountChannels(first, &ins, &outs, why);
    if (code == kExitOk) code = ChooseFormat(&format, why);
    if (code == kExitOk) code = ChooseChannels(ins, outs, why);
    if (code == kExitOk) code = CreateBuffers(format, why);
    if (code != kExitOk) return code;
    Describe(format, report);
    return Start(why);
}

int DriverRun::CreateAndInit(std::string* why) {
    HRESULT hr = session_.Create(entry_);
    if (FAILED(hr)) {
        char buf[96];
        snprintf(buf, sizeof buf, "the driver could not be created (0x%08lx)", static_cast<unsigned long>(hr));
        *why = buf;
        return kExitRefused;
    }
    std::string error;
    if (!session_.Init(&error)) {
        *why = "init refused: " + (error.empty() ? std::string("(no error text)") : error);
        return kExitRefused;
    }
    return kExitOk;
}

int DriverRun::CountChannels(bool first, long* ins, long* outs, std::string* why) {
    if (session_.driver()->getChannels(ins, outs) != ASE_OK) {
        *why = "getChannels failed";
        return kExitRefused;
    }
    if (*ins + *outs != 0) return kExitOk;
    if (!first) {
        *why = "the device went away: after the reset the driver offers no channels";
        return kExitDeviceLost;
    }
    *why = "the driver offers no channels: is the device connected?";
    return kExitRefused;
}

int DriverRun::ChooseFormat(Format* format, std::string* why) {
    IASIO* d = session_.driver();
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

int DriverRun::ChooseChannels(long ins, long outs, std::string* why) {
    IASIO* d = session_.driver();
    s_->numInfos = 0;
    for (int input = 1; input >= 0; --input) {
        long count = input ? ins : outs;
        const ChannelSelection& sel = input ? settings_.inputs : settings_.outputs;
        for (long ch = 0; ch < count && s_->numInfos < static_cast<long>(kMaxChannels * 2); ++ch) {
            if (!Selected(sel, ch)) continue;
            ASIOChannelInfo info{};
            info.channel = ch;
            info.isInput = input;
            if (d->getChannelInfo(&info) != ASE_OK) continue;
            if (!SupportedType(info.type)) {
                *why = std::string("channel sample type ") + SampleTypeName(info.type) + " is not supported by krthost";
                return kExitFailure;
            }
            ASIOBufferInfo& b = s_->infos[s_->numInfos];
            b = ASIOBufferInfo{};
            b.isInput = input;
            b.channelNum = ch;
            s_->types[s_->numInfos] = info.type;
            ++s_->numInfos;
        }
    }
    return kExitOk;
}

int DriverRun::CreateBuffers(const Format& format, std::string* why) {
    IASIO* d = session_.driver();
    s_->frames = format.frames;
    s_->rate = format.rate;
    s_->outFrame = 0;
    s_->keptInput[0] = s_->keptInput[1] = -1;
    for (long c = 0, k = 0; c < s_->numInfos && k < 2; ++c) {
        if (s_->infos[c].isInput) s_->keptInput[k++] = c;
    }
    s_->driver = d;
    ASIOError e = d->createBuffers(s_->infos, s_->numInfos, format.frames, RoutedCallbacks());
    if (e != ASE_OK) {
        *why = "createBuffers refused (" + AsioErrorName(e) + ")";
        return kExitRefused;
    }
    prepared_ = true;
    return kExitOk;
}

void DriverRun::Describe(const Format& format, RunReport* report) {
    // Valid once the buffers exist; a reset may change them.
    long inLatency = 0, outLatency = 0;
    if (session_.driver()->getLatencies(&inLatency, &outLatency) == ASE_OK) {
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

int DriverRun::Start(std::string* why) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s_->lastTick.store(now.QuadPart);
    ASIOError e = session_.driver()->start();
    if (e != ASE_OK) {
        *why = "start refused (" + AsioErrorName(e) + ")";
        return kExitRefused;
    }
    running_ = true;
    startedAt_ = now.QuadPart;
    return kExitOk;
}

ASIOError DriverRun::Stop() {
    ASIOError e = ASE_OK;
    if (running_) {
        CallWatchdog::Guard guard(watchdog_, "stop", kStopMs);
        e = session_.driver()->stop();
        running_ = false;
    }
    return e;
}

void DriverRun::Close() {
    Stop();
    CallWatchdog::Guard guard(watchdog_, "disposeBuffers and release", kStopMs);
    if (prepared_) {
        session_.driver()->disposeBuffers();
        prepared_ = false;
    }
    session_.Release();
    s_->driver = nullptr;
}

}  // namespace krt::host
