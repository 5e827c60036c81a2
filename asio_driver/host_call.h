// What every IASIO operation's body answers, and the door each host call
// comes through (KRASIO::Enter): the door refuses what the operation refuses
// before its body runs, takes the lock the operation needs, and for a
// failure writes the diagnostic line, keeps the text getErrorMessage gives
// and tells the settings program where the operation does.
#pragma once

#include "asio/asio.h"
#include "asio_driver/driver_error.h"

#include <cstddef>

namespace krt {

// A body's answer: ASE_OK or ASE_SUCCESS; a negative answer to a question
// (a rate not offered, a selector not known), which is no failure; or a
// failure with its code and, where the operation's diagnostic line names
// one step of several, that step.
struct HostAnswer {
    ASIOError error = ASE_OK;
    // The step the diagnostic log names; none: the failure writes no line.
    StepResult step;
    // The text getErrorMessage gives for this failure where it is a fixed
    // one; otherwise the door words one from the operation and the failure.
    const char* text = nullptr;
    bool negativeAnswer = false;
    // Why, in words, where the code alone would not say it.
    const char* reason = nullptr;

    bool failed() const { return !negativeAnswer && error != ASE_OK && error != ASE_SUCCESS; }

    static HostAnswer Ok() { return {}; }
    // ASE_OK, ASE_SUCCESS, or a failure that no diagnostic line names.
    static HostAnswer Code(ASIOError error) {
        HostAnswer answer;
        answer.error = error;
        return answer;
    }
    static HostAnswer Failed(ASIOError error, const StepResult& step) {
        HostAnswer answer = Code(error);
        answer.step = step;
        return answer;
    }
    static HostAnswer No(ASIOError error) {
        HostAnswer answer = Code(error);
        answer.negativeAnswer = true;
        return answer;
    }
    HostAnswer WithText(const char* fixedText) const {
        HostAnswer answer = *this;
        answer.text = fixedText;
        return answer;
    }
    HostAnswer Because(const char* words) const {
        HostAnswer answer = *this;
        answer.reason = words;
        return answer;
    }
};

// Whether an operation is refused with ASE_NotPresent before init.
enum class Needs {
    Nothing,
    Init,
};

// Whether an operation is refused with ASE_InvalidMode on the streaming
// thread: inside the host's callback the buffers are in use and the thread
// cannot wait for itself.
enum class Streaming {
    Allowed,
    Refused,
};

// Which lock an operation's body runs under.
enum class ControlLock {
    None,
    // stopMutex, taken by the door around the whole body.
    Held,
    // stopMutex, except on the streaming thread inside the host's callback,
    // which never waits for it.
    HeldOffStreamingThread,
    // stopMutex, taken by the body itself around a part of it: what comes
    // before or after (a question to the host, its callbacks) must not hold it.
    TakenByBody,
};

// Who learns of a failure besides the host (getErrorMessage, the log).
enum class Failure {
    ToHost,
    // Also the settings program: driver state 1.
    ToPanel,
};

// What the door does for one operation before and after its body; every
// operation's door is in doors.h.
struct Door {
    const char* operation;
    Needs needs;
    Streaming streaming;
    ControlLock lock;
    Failure failure;
};

// The text getErrorMessage gives for a failed operation: the answer's fixed
// text, else "<operation>: <step> failed 0x<code>", "<operation>: <reason>"
// or "<operation>: <what the code says>", each with a line feed as the fixed
// texts have; cut to `capacity`, always terminated.
void WordErrorText(char* text, size_t capacity, const char* operation, const HostAnswer& answer);

}  // namespace krt
