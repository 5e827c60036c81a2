// The door's way out for every IASIO operation (host_call.h): what a failure
// leaves behind, for the diagnostic log, getErrorMessage and the settings
// program.
#include "asio_driver/host_call.h"

#include "asio_driver/krasio.h"

#include <cstdio>
#include <cstring>

namespace krt {

namespace {

// Last resort of WordErrorText, used only when the answer has no fixed text, step or reason.
const char* CodeInWords(ASIOError error) {
    switch (error) {
        case ASE_NotPresent:
            return "not available now";
        case ASE_HWMalfunction:
            return "hardware malfunction";
        case ASE_InvalidParameter:
            return "invalid parameter";
        case ASE_InvalidMode:
            return "not possible in this state";
        case ASE_SPNotAdvancing:
            return "sample position not advancing";
        case ASE_NoClock:
            return "rate or clock not available";
        case ASE_NoMemory:
            return "out of memory";
        default:
            return "failed";
    }
}

}  // namespace

void WordErrorText(char* text, size_t capacity, const char* operation, const HostAnswer& answer) {
    // Zero must leave here: capacity - 1 would wrap round to the largest size_t.
    if (text == nullptr || capacity == 0) return;
    if (answer.text != nullptr) {
        strncpy(text, answer.text, capacity - 1);
        // strncpy writes no terminator when the text has capacity - 1 characters or more; snprintf
        // below terminates by itself.
        text[capacity - 1] = '\0';
    } else if (answer.step.step != nullptr) {
        // Zero-padded to eight hex digits: code 5 reads 0x00000005.
        snprintf(text, capacity, "%s: %s failed 0x%08lX\n", operation, answer.step.step,
                 static_cast<unsigned long>(answer.step.code));
    } else {
        snprintf(text, capacity, "%s: %s\n", operation,
                 answer.reason != nullptr ? answer.reason : CodeInWords(answer.error));
    }
}

// Enter calls this after its HeldMutex scope has closed, so nothing here runs under a lock Enter
// took.
ASIOError KRASIO::leave(const Door& door, const HostAnswer& answer, bool toPanel) {
    // Successes and negative answers leave the log, the kept text and the driver state untouched.
    if (!answer.failed()) return answer.error;
    if (answer.step.step != nullptr) diagnostics.Failed(door.operation, answer.step.step, answer.step.code);
    // The last failure's text; a success leaves it.
    WordErrorText(errorMessage, kErrorMessageCapacity, door.operation, answer);
    // Not always door.failureToPanel: Enter passes false when it refuses a call made on the
    // streaming thread.
    if (toPanel) panelLink.SendDriverState(kDriverFailed);
    return answer.error;
}

}  // namespace krt
