// Running the settings program as its own process and driving it from the
// test through window messages, as a user's clicks and keys would arrive, and
// playing the driver's side of the signalling (named events, registered
// messages).
#pragma once

#include "shared/win_raii.h"
#include "tests/support/wait.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krt::test {

// One run of krtpanel.exe.
class PanelProcess {
public:
    PanelProcess() = default;
    ~PanelProcess();  // ends the program if the test did not
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;

    // Starts the program; true once its main window exists with its title and
    // has finished opening (its list holds "ASIO Setting").
    bool Start();
    // Starts a copy that is expected to end by itself; its exit, or false.
    bool RunToExit(DWORD timeoutMs = 20000);
    // Waits for the program to end; false on time-out.
    bool WaitForExit(DWORD timeoutMs = 20000);
    bool HasExited() const;

    // Starts the program with its first thread held, so that several copies
    // can be let go at one moment with Resume.
    bool LaunchHeld();
    bool Resume();
    // True once the program shows its main window (and then window() is it).
    bool Opened();

    HWND window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }

    // Synchronous message to the main window or one of its controls.
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    LRESULT SendTo(HWND target, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

    // What a user does.
    void Click(int id) const;                    // BM_CLICK, returns once handled
    void PostClick(int id) const;                // for a click that opens a modal dialog
    void PressKey(HWND target, WORD key) const;  // key down and up, posted
    void SelectListEntry(int index) const;       // a click on a list entry
    void SelectSampleRate(int index) const;      // a choice in the sample-rate box
    void MoveSliderByDrag(int position) const;   // thumb dragged to a position and let go

    // What the user sees.
    std::wstring Text(int id) const;
    std::wstring ListText(int index) const;
    int ListCount() const;
    int ListSelection() const;
    int SliderPosition() const;
    int SampleRateSelection() const;
    bool Enabled(int id) const;
    bool Visible(int id) const;
    // The colour on screen at a point of a control's client area.
    COLORREF PixelOf(int id, int x, int y) const;
    // Pixels of list entry `index` that differ from the list's background
    // colour, as the screen shows them (the entry must not be selected).
    int ListEntryInk(int index) const;

private:
    bool Launch(DWORD flags = 0);

    UniqueHandle process_;
    UniqueHandle heldThread_;
    HWND window_ = nullptr;
};

// The driver's side of the settings-changed signal: the watcher-alive and
// settings-changed events, and a thread that records when the settings
// program sets the latter.
class SignalWatcher {
public:
    SignalWatcher();
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    bool ok() const { return alive_ && changed_ && quit_; }
    // Tick counts (ms) of the signals seen so far.
    std::vector<ULONGLONG> Signals() const;
    size_t Count() const { return Signals().size(); }
    void Clear();
    // Waits until at least `count` signals have been seen.
    bool WaitForCount(size_t count, DWORD timeoutMs = 10000) const;

private:
    UniqueHandle alive_;
    UniqueHandle changed_;
    UniqueHandle quit_;
    mutable std::mutex mutex_;
    std::vector<ULONGLONG> signals_;
    std::thread thread_;
};

// The drivers' streaming event, set and reset as a streaming driver would.
class StreamingEvent {
public:
    StreamingEvent();
    bool Set(bool on);

private:
    UniqueHandle event_;
};

// The three registered messages as a driver sends them.
struct DriverMessages {
    UINT rateChanged;
    UINT driverState;
    UINT resetRequested;
};
DriverMessages RegisteredDriverMessages();

// The per-user settings key, saved at the start of a test suite and put back
// at its end, so that the suite leaves the user's settings as it found them.
class SettingsKeyGuard {
public:
    SettingsKeyGuard();
    ~SettingsKeyGuard();

private:
    bool hadKey_ = false;
};

// Runs krtvdev.exe (the simulated device's tool) with `arguments`; its exit
// code, or -1 when it could not run. Its standard output goes to *output.
bool VirtualDeviceToolBuilt();
int RunVirtualDeviceTool(const std::wstring& arguments, std::string* output = nullptr);
// The device path krtvdev reports for device `id`, empty when unknown.
std::wstring VirtualDevicePath(const wchar_t* id);

// What the system sends when a USB device has gone.
bool SendDeviceRemoval(HWND window);

void DeleteSettingsKey();
bool SettingsKeyExists();
void SetSettingsDword(const wchar_t* name, DWORD value);
void SetSettingsString(const wchar_t* name, const wchar_t* value);
bool GetSettingsDword(const wchar_t* name, DWORD* value);
bool GetSettingsByte(const wchar_t* name, BYTE* value);
std::wstring GetSettingsString(const wchar_t* name);

// The machine-wide performance key, made for the test (nothing in the system
// creates it) and removed afterwards unless it was there before.
class PerformanceKeyGuard {
public:
    PerformanceKeyGuard();
    ~PerformanceKeyGuard();
    // param1..param4, empty when a value is missing.
    std::vector<DWORD> Params() const;
    void ClearParams() const;

private:
    bool created_ = false;
};

}  // namespace krt::test
