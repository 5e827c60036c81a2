// The door of every IASIO operation that has one (KRASIO::Enter, host_call.h),
// in one table: what each refuses, the lock its body runs under and who
// learns of its failure. getDriverName, getDriverVersion and getErrorMessage
// have none: they answer in every state, on every thread, and cannot fail.
#pragma once

#include "asio_driver/host_call.h"

namespace krt {

// ---- Bringing the object into service (driver_init.cpp) ----
// Makes the object's events, the settings watcher and loads the settings; a
// second init is refused by the body. Its failure is the settings program's
// to show.
inline constexpr Door kInitDoor{"init", Needs::Nothing, Streaming::Allowed, ControlLock::None, Failure::ToPanel};
// Starts the settings program, or on the streaming thread posts that for the
// watcher; nothing to lock.
inline constexpr Door kControlPanelDoor{"controlPanel", Needs::Nothing, Streaming::Allowed, ControlLock::None,
                                        Failure::ToHost};

// ---- What only reads or answers (krasio_queries.cpp, sample_rate.cpp) ----
// Each reads what the host's threads and the watcher publish in atomics or
// change only before buffers exist: refused before init, under no lock.
inline constexpr Door kGetChannelsDoor{"getChannels", Needs::Init, Streaming::Allowed, ControlLock::None,
                                       Failure::ToHost};
inline constexpr Door kGetLatenciesDoor{"getLatencies", Needs::Init, Streaming::Allowed, ControlLock::None,
                                        Failure::ToHost};
inline constexpr Door kGetBufferSizeDoor{"getBufferSize", Needs::Init, Streaming::Allowed, ControlLock::None,
                                         Failure::ToHost};
inline constexpr Door kGetClockSourcesDoor{"getClockSources", Needs::Init, Streaming::Allowed, ControlLock::None,
                                           Failure::ToHost};
inline constexpr Door kGetSamplePositionDoor{"getSamplePosition", Needs::Init, Streaming::Allowed, ControlLock::None,
                                             Failure::ToHost};
inline constexpr Door kCanSampleRateDoor{"canSampleRate", Needs::Init, Streaming::Allowed, ControlLock::None,
                                         Failure::ToHost};
inline constexpr Door kGetSampleRateDoor{"getSampleRate", Needs::Init, Streaming::Allowed, ControlLock::None,
                                         Failure::ToHost};
// Sets the time-code flag, answers the selectors; works before init too.
inline constexpr Door kFutureDoor{"future", Needs::Nothing, Streaming::Allowed, ControlLock::None, Failure::ToHost};
// Both change or read what the watcher changes under the control lock (it
// may move the device selection); the streaming thread never waits for it (a
// host may ask from inside its callback).
inline constexpr Door kSetClockSourceDoor{"setClockSource", Needs::Init, Streaming::Allowed,
                                          ControlLock::HeldOffStreamingThread, Failure::ToHost};
inline constexpr Door kGetChannelInfoDoor{"getChannelInfo", Needs::Init, Streaming::Allowed,
                                          ControlLock::HeldOffStreamingThread, Failure::ToHost};
// Stores the rate (or, on the streaming thread, posts it for the watcher)
// outside the lock, then takes it around what changes what the watcher and
// createBuffers use (off the streaming thread); the host's callbacks come
// outside it.
inline constexpr Door kSetSampleRateDoor{"setSampleRate", Needs::Init, Streaming::Allowed, ControlLock::TakenByBody,
                                         Failure::ToHost};

// ---- The buffers (buffers.cpp) ----
// Inside the host's callback the driver is running, and the buffers are in
// use by that very call. The body asks the host whether it takes time info
// first, then takes the lock itself for the buffers and streams; the reset
// request for a refused length comes after the door, outside the lock.
inline constexpr Door kCreateBuffersDoor{"createBuffers", Needs::Init, Streaming::Refused, ControlLock::TakenByBody,
                                         Failure::ToPanel};
// Drops the buffers and applies what waited for them to go.
inline constexpr Door kDisposeBuffersDoor{"disposeBuffers", Needs::Nothing, Streaming::Refused, ControlLock::Held,
                                          Failure::ToHost};

// ---- Running (start_stop.cpp) ----
// From inside the host's own callback the driver is already running, and
// stop would wait for the thread it runs on. Hosts, session notifications and
// the release may all start or stop the driver at once: under the lock.
inline constexpr Door kStartDoor{"start", Needs::Nothing, Streaming::Refused, ControlLock::Held, Failure::ToPanel};
inline constexpr Door kStopDoor{"stop", Needs::Nothing, Streaming::Refused, ControlLock::Held, Failure::ToHost};
// Counts the call and wakes the streaming thread; answers ASE_OK in every
// state, so hosts learn the driver supports it.
inline constexpr Door kOutputReadyDoor{"outputReady", Needs::Nothing, Streaming::Allowed, ControlLock::None,
                                       Failure::ToHost};

}  // namespace krt
