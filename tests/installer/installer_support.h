// Fixtures shared by the applet, co-installer and update-program suites: the
// machine-wide setup key (saved and put back around each test), scratch
// folders, a record of which processes a call started, and the stand-in
// program that records how it was started.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace krt::test {

// Sets values of HKLM "SOFTWARE\KORU\T Series Setup" (64-bit view) for one
// test; the destructor puts back what was there before (or removes what was
// not), so an installed prefix keeps its setup.
class SetupKeyScope {
public:
    SetupKeyScope();
    ~SetupKeyScope();
    SetupKeyScope(const SetupKeyScope&) = delete;
    SetupKeyScope& operator=(const SetupKeyScope&) = delete;

    void SetString(const wchar_t* name, const std::wstring& text);
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes);
    void Remove(const wchar_t* name);
    void RemoveKey();

private:
    struct Saved {
        std::wstring name;
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };
    bool keyExisted_ = false;
    std::vector<Saved> saved_;
};

// A fresh folder under the temporary directory, removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Full path with a trailing backslash.
    const std::wstring& path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + name; }

private:
    std::wstring path_;
};

// Every process started from this test process (and from its children)
// belongs to one job, whose notifications say which processes started and
// ended. The start is posted while CreateProcess runs, so once a call has
// returned, "nothing started" can be checked without waiting.
class ProcessWatch {
public:
    static ProcessWatch& Get();

    // Discards what was seen so far, after letting earlier processes end;
    // false if some did not.
    bool Reset();
    // Processes that started since the last Reset or TakeStarted.
    std::vector<DWORD> TakeStarted();
    // Waits until every process seen starting has ended.
    bool WaitUntilAllEnded(DWORD timeoutMs = 60000);
    bool ok() const { return ok_; }
    // The processes still running, for failure messages.
    std::string Describe() const;

private:
    ProcessWatch();
    bool Pump(DWORD timeoutMs);

    bool ok_ = false;
    UniqueHandle job_;
    UniqueHandle port_;
    std::map<DWORD, std::wstring> live_;  // image by process id
    std::vector<DWORD> fresh_;
};

// What the stand-in program recorded: its command line and current folder.
struct StandInRecord {
    bool present = false;
    std::wstring commandLine;
    std::wstring currentDirectory;
};

// Points the stand-in's record at `file` for programs started from now on.
void DirectStandInRecord(const std::wstring& file);
StandInRecord ReadStandInRecord(const std::wstring& file);

// The command line split the way programs split it.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

// Starts `commandLine` in `directory` (null: ours) and returns its exit code,
// or -1 when it could not be started or did not end.
int RunProgram(const std::wstring& commandLine, const wchar_t* directory = nullptr);

std::wstring Widen(const std::string& s);  // ASCII text as UTF-16
std::string Ascii(const std::wstring& s);  // UTF-16 ASCII text as 8-bit

}  // namespace krt::test
