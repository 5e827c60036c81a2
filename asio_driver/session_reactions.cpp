// What the driver object does when Windows takes a stream's audio session
// away: the sink only decides which of the two it is.
#include "asio_driver/krasio.h"
#include "asio_driver/session_events.h"

namespace krt {

void StopForSession(KRASIO* driver) { driver->stop(); }

void ResetForSession(KRASIO* driver) { driver->requestReset(); }

}  // namespace krt
