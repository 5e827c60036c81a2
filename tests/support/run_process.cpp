/*
 * Starts child programs and ends those that outstay their time, either for the exit code alone or
 * with their output collected through pipes. A captured run passes the read ends to a reader
 * thread, which polls them into strings until an atomic flag tells it to make a last pass. The
 * reader fills the strings without a lock, so read them only after the wait has joined that
 * thread.
 */
#include "tests/support/run_process.h"

#include "tests/support/test_paths.h"

#include <vector>

namespace krt::test {

int RunProcess(const std::wstring& commandLine, DWORD timeoutMs) {
    // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return -1;
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    // INFINITE is kept out of the scaling: 0xFFFFFFFF times 2 would wrap to 0xFFFFFFFE, a finite
    // wait.
    DWORD wait = timeoutMs == INFINITE ? INFINITE : timeoutMs * TimeScale();
    if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}

namespace {

// Takes what is waiting in `pipe` without blocking; false once every writer
// has closed it.
bool TakeAvailable(HANDLE pipe, std::string* into) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    char buf[4096];
    // Asking for no more than the peek reported keeps ReadFile from blocking; 5000 waiting bytes
    // are taken as 4096 and then 904.
    while (available > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, buf, available < sizeof buf ? available : sizeof buf, &got, nullptr) || got == 0)
            return false;
        into->append(buf, got);
        available -= got;
    }
    return true;
}

bool MakePipe(UniqueHandle* read, UniqueHandle* write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return false;
    read->reset(r);
    write->reset(w);
    // Only the write end stays inheritable, so the child gets no handle to the read end.
    return SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

}  // namespace

CapturedProcess::~CapturedProcess() {
    if (process_) {
        TerminateProcess(process_.get(), 0xDEAD);
        WaitForSingleObject(process_.get(), 10000);
    }
    Finish();
}

bool CapturedProcess::Start(const std::wstring& commandLine, bool errorsApart) {
    // The write ends close here when Start returns; held open, they would keep the reader from
    // ever seeing a pipe close.
    UniqueHandle outRead, outWrite, errRead, errWrite;
    if (!MakePipe(&outRead, &outWrite)) return false;
    if (errorsApart && !MakePipe(&errRead, &errWrite)) return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = outWrite.get();
    si.hStdError = errorsApart ? errWrite.get() : outWrite.get();
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return false;
    process_.reset(pi.hProcess);
    CloseHandle(pi.hThread);
    // Cleared before the thread starts, or the reader of a second run would stop after one pass.
    ended_.store(false);
    reader_ = std::thread(&CapturedProcess::Collect, this, std::move(outRead), std::move(errRead));
    return true;
}

void CapturedProcess::Collect(UniqueHandle out, UniqueHandle err) {
    // With errors not kept apart, `err` is empty and counts as closed from the start.
    bool outOpen = true, errOpen = static_cast<bool>(err);
    for (;;) {
        // Read after the end was seen, so that nothing written before it is lost.
        const bool last = ended_.load();
        if (outOpen) outOpen = TakeAvailable(out.get(), &out_);
        if (errOpen) errOpen = TakeAvailable(err.get(), &err_);
        if (last || (!outOpen && !errOpen)) return;
        Sleep(10);
    }
}

void CapturedProcess::Finish() {
    ended_.store(true);
    if (reader_.joinable()) reader_.join();
}

bool CapturedProcess::Running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

bool CapturedProcess::Wait(DWORD timeoutMs) {
    if (!process_) return false;
    const bool ended = WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process_.get(), 0xDEAD);
        WaitForSingleObject(process_.get(), 10000);
    }
    // Read before the handle is dropped; a further Wait then returns false and leaves this code as
    // it is.
    GetExitCodeProcess(process_.get(), &exitCode_);
    process_.reset();
    Finish();
    return ended;
}

}  // namespace krt::test
