/*
 * Creates the chosen ASIO driver, initialises it and prints what it reports about itself. Name and
 * version are asked for before Init, everything else after it. A driver that can't be resolved,
 * created or initialised ends the run with its own exit code; from then on a failed query only
 * shows its error name beside the values, and the result is still kExitOk. No buffers are created
 * and no streaming is started here.
 */
#include "tools/asio_host/asio_session.h"
#include "verbs.h"

#include <cstdio>

namespace krt::host {

int VerbInfo(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;

    AsioSession session;
    HRESULT hr = session.Create(*entry);
    if (FAILED(hr)) {
        fprintf(stderr, "krthost: the driver could not be created (0x%08lx)\n", static_cast<unsigned long>(hr));
        return kExitRefused;
    }
    IASIO* d = session.driver();
    char name[128] = {};
    d->getDriverName(name);
    // The driver writes into a plain array with no length passed, so the last byte is forced to
    // end the string before printing.
    name[sizeof name - 1] = '\0';
    printf("driver           %s (registered as %s)\n", name, Narrow(entry->name).c_str());
    printf("version          %ld\n", d->getDriverVersion());
    std::string error;
    if (!session.Init(&error)) {
        printf("init             refused: %s\n", error.empty() ? "(no error text)" : error.c_str());
        return kExitRefused;
    }
    printf("init             ok\n");

    // Starting from zero means that a failed query which leaves the counts alone lists no
    // channels.
    long ins = 0, outs = 0;
    ASIOError e = d->getChannels(&ins, &outs);
    printf("channels         %ld in, %ld out (%s)\n", ins, outs, AsioErrorName(e).c_str());
    // Inputs go first: the loop value 1, then 0, is also what isInput takes.
    for (int input = 1; input >= 0; --input) {
        long count = input ? ins : outs;
        for (long ch = 0; ch < count; ++ch) {
            ASIOChannelInfo info{};
            // The channel number and direction are what the driver reads from the structure to
            // know which channel is meant; it fills in the rest.
            info.channel = ch;
            info.isInput = input;
            e = d->getChannelInfo(&info);
            info.name[sizeof info.name - 1] = '\0';
            if (e != ASE_OK) {
                printf("  %s %2ld          %s\n", input ? "in " : "out", ch, AsioErrorName(e).c_str());
                continue;
            }
            printf("  %s %2ld          \"%s\", %s, group %ld, %s\n", input ? "in " : "out", ch, info.name,
                   SampleTypeName(info.type), info.channelGroup, info.isActive ? "active" : "inactive");
        }
    }
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    e = d->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    printf("buffer size      min %ld, max %ld, preferred %ld, granularity %ld (%s)\n", minSize, maxSize, preferred,
           granularity, AsioErrorName(e).c_str());
    long inLatency = 0, outLatency = 0;
    e = d->getLatencies(&inLatency, &outLatency);
    printf("latencies        input %ld, output %ld frames (%s)\n", inLatency, outLatency, AsioErrorName(e).c_str());
    ASIOSampleRate rate = 0;
    e = d->getSampleRate(&rate);
    printf("sample rate      %.0f Hz (%s)\n", rate, AsioErrorName(e).c_str());
    printf("rates accepted  ");
    const double rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    bool any = false;
    for (double r : rates) {
        // Only asks whether the rate would be accepted; the current rate stays as it is.
        if (d->canSampleRate(r) == ASE_OK) {
            printf(" %.0f", r);
            any = true;
        }
    }
    printf("%s\n", any ? "" : " none");
    ASIOClockSource clocks[16] = {};
    // Passes the array's capacity in and receives the number of sources back.
    long numClocks = 16;
    e = d->getClockSources(clocks, &numClocks);
    printf("clock sources    %ld (%s)\n", numClocks, AsioErrorName(e).c_str());
    // The bound of 16 holds even if the driver reports more: with 20, the line above says 20 and
    // 16 are listed.
    for (long i = 0; e == ASE_OK && i < numClocks && i < 16; ++i) {
        clocks[i].name[sizeof clocks[i].name - 1] = '\0';
        printf("  %ld              \"%s\"%s\n", clocks[i].index, clocks[i].name,
               clocks[i].isCurrentSource ? " (current)" : "");
    }
    // future answers yes with ASE_SUCCESS, a different value from ASE_OK, so an ASE_OK here prints
    // "no".
    printf("time info        %s, time code %s\n", d->future(kAsioCanTimeInfo, nullptr) == ASE_SUCCESS ? "yes" : "no",
           d->future(kAsioCanTimeCode, nullptr) == ASE_SUCCESS ? "yes" : "no");
    return kExitOk;
}

}  // namespace krt::host
