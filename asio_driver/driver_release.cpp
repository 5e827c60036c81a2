// The release of a driver object: everything it made is undone in the reverse
// order of its creation, and no thread is left running on what is closed.
#include "asio_driver/krasio.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/performance_log.h"

namespace krt {

KRASIO::~KRASIO() {
    if (state == Running) stop();
    if (state == Prepared) disposeBuffers();

    // After a reset request the settings program already knows what happens.
    if (resetRequested == 0) panelLink.SendDriverState(kDriverReleased);

    if (watcherThread) {
        SetEvent(watcherHandles[kWatcherQuit]);
        WaitForSingleObject(watcherThread.get(), INFINITE);
        watcherThread.reset();
    }

    panelLink.CloseWatcherEvents(watcherHandles);
    panelLink.CloseStateEvents();
    stopMutex.reset();
    outputReadyEvent.reset();
    // Only the object that made the module's stop event closes it: a host
    // may create and drop a second object while the first one is in use.
    if (state != Uninitialized) stopEvent.reset();

    performanceLog.writeFile();

    render.reset();
    capture.reset();
    // The panel link, the device list and finally the counting base go with
    // the object's members and bases.
}

}  // namespace krt
