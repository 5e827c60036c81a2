/*
 * Starts the settings program, finds its main window by process id and title, and works its
 * controls by sending or posting window messages. Launch keeps the process handle, Start or Opened
 * fills in window_, and the click, key and read helpers all go through that handle, so one of the
 * two must succeed first. The other classes own named events and registry keys for as long as a
 * test needs them, undoing in their destructors what has to be undone. The free functions read and
 * write the per-user settings key and run the krtvdev tool.
 */
#include "tests/settings_program/panel_driver.h"

#include "tests/support/run_process.h"
#include "tests/support/test_paths.h"

#include <commctrl.h>
#include <dbt.h>

namespace krt::test {

namespace {

constexpr wchar_t kTitle[] = L"KORU T Series Audio Driver Control Panel";
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\KORU\\T Series ASIO";
constexpr wchar_t kSettingsBackupKey[] = L"SOFTWARE\\KORU\\krtpanel system test backup";
constexpr wchar_t kPerformanceKey[] = L"SOFTWARE\\KORU\\T Series Performance";
// Bounds every SendMessageTimeoutW call here, so a hung program fails a test instead of blocking
// it for good.
constexpr DWORD kMessageTimeoutMs = 15000;

// Carries the wanted process id into the EnumWindows callback and the match back out, since the
// callback gets just one LPARAM.
struct FindData {
    DWORD processId;
    HWND found;
};

// The window with the panel's title that belongs to `processId`.
HWND FindPanelWindowOf(DWORD processId) {
    FindData data{processId, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* d = reinterpret_cast<FindData*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            wchar_t title[128] = {};
            GetWindowTextW(hwnd, title, 128);
            // Both tests are needed: several copies may run at once with the same title, and one
            // process may own other top-level windows.
            if (owner == d->processId && wcscmp(title, kTitle) == 0) {
                d->found = hwnd;
                // Stops the enumeration at the first match. EnumWindows then returns FALSE as
                // well, so the result is read from data.found and not from its return value.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&data));
    return data.found;
}

}  // namespace

// Asks the program to close first and terminates it only if it is still running after 10 s,
// waiting again so that it is gone before the next test starts.
PanelProcess::~PanelProcess() {
    if (!process_ || HasExited()) return;
    // A test may end before it ever looked up the window, so try once more here. A held process
    // has not run yet and has no window to find.
    if (window_ == nullptr && !heldThread_) Opened();
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    // A process still held cannot handle WM_CLOSE, so it is terminated without the 10 s wait.
    if (heldThread_ || !WaitForExit(10000)) {
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), 10000);
    }
}

bool PanelProcess::Launch(DWORD flags) {
    std::wstring path = BinPath(L"krtpanel.exe");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
        return false;
    heldThread_.reset(info.hThread);
    process_.reset(info.hProcess);
    // The thread handle is kept only for a suspended start. A non-null heldThread_ therefore means
    // "still held", which Resume and the destructor rely on.
    if ((flags & CREATE_SUSPENDED) == 0) heldThread_.reset();
    return true;
}

bool PanelProcess::LaunchHeld() { return Launch(CREATE_SUSPENDED); }

bool PanelProcess::Resume() {
    if (!heldThread_) return false;
    // ResumeThread returns the previous suspend count, 1 for a thread held by LaunchHeld, and -1
    // as a DWORD on failure.
    const bool resumed = ResumeThread(heldThread_.get()) != static_cast<DWORD>(-1);
    heldThread_.reset();
    return resumed;
}

// Looks once without waiting, so callers poll it. window_ changes only on success, and an earlier
// handle survives a failed look.
bool PanelProcess::Opened() {
    if (!process_) return false;
    HWND found = FindPanelWindowOf(GetProcessId(process_.get()));
    if (found == nullptr || !IsWindowVisible(found)) return false;
    window_ = found;
    return true;
}

bool PanelProcess::Start() {
    if (!Launch()) return false;
    const DWORD id = GetProcessId(process_.get());
    return WaitUntil(
        [&] {
            // Stored on every poll because ListCount reaches the list through window_. While the
            // list does not exist yet, the count comes back as -1 and the wait goes on.
            window_ = FindPanelWindowOf(id);
            if (window_ == nullptr || !IsWindowVisible(window_)) return false;
            return ListCount() >= 1;
        },
        30000);
}

bool PanelProcess::RunToExit(DWORD timeoutMs) { return Launch() && WaitForExit(timeoutMs); }

bool PanelProcess::WaitForExit(DWORD timeoutMs) {
    return process_ && WaitForSingleObject(process_.get(), timeoutMs) == WAIT_OBJECT_0;
}

// A process that was never launched counts as exited here, whereas WaitForExit returns false for
// it.
bool PanelProcess::HasExited() const { return !process_ || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

LRESULT PanelProcess::Send(UINT message, WPARAM wParam, LPARAM lParam) const {
    return SendTo(window_, message, wParam, lParam);
}

LRESULT PanelProcess::SendTo(HWND target, UINT message, WPARAM wParam, LPARAM lParam) const {
    DWORD_PTR result = 0;
    // Time-out and failure both give -1, the same value as LB_ERR and CB_ERR, so callers cannot
    // tell them from a control's own error.
    if (!SendMessageTimeoutW(target, message, wParam, lParam, SMTO_NORMAL, kMessageTimeoutMs, &result)) return -1;
    return static_cast<LRESULT>(result);
}

void PanelProcess::Click(int id) const { SendTo(Item(id), BM_CLICK); }

// A sent click would not return until the modal dialog it opens had closed, and would run into the
// message time-out.
void PanelProcess::PostClick(int id) const { PostMessageW(Item(id), BM_CLICK, 0, 0); }

// Posted so that the keys pass through the program's message loop, where dialog keys such as
// Escape and Enter are handled; sent messages bypass it. The key-up value 0xC0000001 is repeat
// count 1 with bits 30 and 31 set, for a key that was down and is now released.
void PanelProcess::PressKey(HWND target, WORD key) const {
    PostMessageW(target, WM_KEYDOWN, key, 1);
    PostMessageW(target, WM_KEYUP, key, 0xC0000001);
}

void PanelProcess::SelectListEntry(int index) const {
    HWND list = Item(1000);
    // LB_SETCURSEL does not notify the parent, so LBN_SELCHANGE is sent by hand afterwards, once
    // the list already reports the new selection.
    SendTo(list, LB_SETCURSEL, static_cast<WPARAM>(index));
    Send(WM_COMMAND, MAKEWPARAM(1000, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
}

void PanelProcess::SelectSampleRate(int index) const {
    HWND box = Item(1006);
    // As with the list, CB_SETCURSEL raises no CBN_SELCHANGE by itself, so the next line supplies
    // it.
    SendTo(box, CB_SETCURSEL, static_cast<WPARAM>(index));
    Send(WM_COMMAND, MAKEWPARAM(1006, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
}

// Moves the thumb first, so that a handler asking the slider for its position sees the new one,
// then sends the notifications of a real drag in order: tracking, release, end. The position
// travels in the high word; TB_ENDTRACK carries none.
void PanelProcess::MoveSliderByDrag(int position) const {
    HWND slider = Item(1001);
    SendTo(slider, TBM_SETPOS, TRUE, position);
    const LPARAM from = reinterpret_cast<LPARAM>(slider);
    Send(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position), from);
    Send(WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), from);
    Send(WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), from);
}

std::wstring PanelProcess::Text(int id) const {
    wchar_t text[512] = {};
    GetWindowTextW(Item(id), text, 512);
    return text;
}

std::wstring PanelProcess::ListText(int index) const {
    HWND list = Item(1000);
    LRESULT length = SendTo(list, LB_GETTEXTLEN, static_cast<WPARAM>(index));
    // LB_GETTEXT takes no buffer size, so the length is checked beforehand. 510 characters are
    // accepted; 511 or more, or an error of -1, give the marker text.
    if (length < 0 || length >= 511) return L"<none>";
    wchar_t text[512] = {};
    if (SendTo(list, LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)) < 0) return L"<none>";
    return text;
}

int PanelProcess::ListCount() const { return static_cast<int>(SendTo(Item(1000), LB_GETCOUNT)); }

int PanelProcess::ListSelection() const { return static_cast<int>(SendTo(Item(1000), LB_GETCURSEL)); }

int PanelProcess::SliderPosition() const { return static_cast<int>(SendTo(Item(1001), TBM_GETPOS)); }

int PanelProcess::SampleRateSelection() const { return static_cast<int>(SendTo(Item(1006), CB_GETCURSEL)); }

bool PanelProcess::Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }

bool PanelProcess::Visible(int id) const { return IsWindowVisible(Item(id)) != FALSE; }

// Reads the screen itself and not the control, so the window must be uncovered at that point.
COLORREF PanelProcess::PixelOf(int id, int x, int y) const {
    POINT at{x, y};
    ClientToScreen(Item(id), &at);
    HDC screen = GetDC(nullptr);
    const COLORREF color = GetPixel(screen, at.x, at.y);
    ReleaseDC(nullptr, screen);
    return color;
}

// Copies the entry's rectangle from the screen into a 32-bit bitmap and counts the pixels that are
// not background; -1 means it could not be measured. The entry must be scrolled into view and
// uncovered.
int PanelProcess::ListEntryInk(int index) const {
    HWND list = Item(1000);
    const LRESULT height = SendTo(list, LB_GETITEMHEIGHT, 0);
    const LRESULT top = SendTo(list, LB_GETTOPINDEX, 0);
    RECT client{};
    if (height <= 0 || top < 0 || !GetClientRect(list, &client)) return -1;
    // Entries are placed by one common height, counted from the first visible one: with height 16
    // and top index 2, entry 5 starts at y = 48.
    POINT origin{0, static_cast<LONG>((index - top) * height)};
    ClientToScreen(list, &origin);
    const int width = client.right;
    const int rows = static_cast<int>(height);

    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -rows;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    DWORD* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&pixels), nullptr, 0);
    int ink = -1;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        if (BitBlt(memory, 0, 0, width, rows, screen, origin.x, origin.y, SRCCOPY)) {
            // GDI may batch drawing calls, so the copy has to be completed before the bitmap's
            // memory is read directly.
            GdiFlush();
            const COLORREF background = GetSysColor(COLOR_WINDOW);
            // COLORREF keeps red in the lowest byte, the bitmap keeps blue there, so the two are
            // swapped. RGB(255, 128, 0) is 0x0080FF as a COLORREF and becomes 0xFF8000 here.
            const DWORD bg = (GetRValue(background) << 16) | (GetGValue(background) << 8) | GetBValue(background);
            ink = 0;
            // The top byte of a 32-bit pixel holds no colour and is masked off. Each comparison
            // adds 0 or 1.
            for (int i = 0; i < width * rows; ++i) ink += (pixels[i] & 0xFFFFFF) != bg;
        }
        // The bitmap must be deselected before it can be deleted.
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ink;
}

// changed_ resets itself as each wait is satisfied, so one set is recorded once, though two sets
// in quick succession can merge into one. alive_ is never set here; it is just held open for the
// watcher's lifetime.
SignalWatcher::SignalWatcher()
    : alive_(CreateEventW(nullptr, TRUE, FALSE, L"{5C8E27B1-D4A0-4b36-9E71-0F3B6A82C4D9}0")),
      changed_(CreateEventW(nullptr, FALSE, FALSE, L"{5C8E27B1-D4A0-4b36-9E71-0F3B6A82C4D9}1")),
      quit_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!ok()) return;
    // If the named event already existed, CreateEventW opened it in its current state, so a signal
    // left from earlier is dropped before the thread starts counting.
    ResetEvent(changed_.get());
    thread_ = std::thread([this] {
        HANDLE waits[2] = {quit_.get(), changed_.get()};
        // quit_ comes first because the lowest signalled index wins, so stopping takes precedence
        // over pending signals. A failed wait ends the loop too.
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            signals_.push_back(GetTickCount64());
        }
    });
}

SignalWatcher::~SignalWatcher() {
    // No thread was started if an event could not be created. Otherwise it must be joined before
    // the mutex, list and handles it uses are destroyed.
    if (thread_.joinable()) {
        SetEvent(quit_.get());
        thread_.join();
    }
}

std::vector<ULONGLONG> SignalWatcher::Signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}

// Forgets only what is already recorded. A repeat signal still on its way counts towards the new
// tally, so wait for the expected ones before clearing.
void SignalWatcher::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.clear();
}

bool SignalWatcher::WaitForCount(size_t count, DWORD timeoutMs) const {
    return WaitUntil([&] { return Count() >= count; }, timeoutMs);
}

// Manual-reset, so the state lasts until Set changes it, however many waits or polls look at it.
StreamingEvent::StreamingEvent()
    : event_(CreateEventW(nullptr, TRUE, FALSE, L"{B4F03D92-6C1E-47a5-8D2B-E91F4A6C0B58}")) {}

bool StreamingEvent::Set(bool on) { return event_ && (on ? SetEvent(event_.get()) : ResetEvent(event_.get())); }

// Registering the same string gives the same message number in every process of the session, so
// these match what the program registers under these names.
DriverMessages RegisteredDriverMessages() {
    return {RegisterWindowMessageW(L"KORU T Series Audio Driver Control Panel"),
            RegisterWindowMessageW(L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRC"),
            RegisterWindowMessageW(L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRA")};
}

SettingsKeyGuard::SettingsKeyGuard() {
    // RegCopyTreeW adds to what is already there, so an old backup would otherwise mix with the
    // new one.
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsBackupKey);
    UniqueRegKey key;
    hadKey_ = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    if (!hadKey_) return;
    UniqueRegKey backup;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsBackupKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, backup.put(),
                        nullptr) == ERROR_SUCCESS)
        RegCopyTreeW(key.get(), nullptr, backup.get());
}

SettingsKeyGuard::~SettingsKeyGuard() {
    // The tests' values go first, since copying back would leave any value the backup lacks. If
    // there was no key at the start, this alone restores that state.
    DeleteSettingsKey();
    if (!hadKey_) return;
    UniqueRegKey backup;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsBackupKey, 0, KEY_READ, backup.put()) == ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
            ERROR_SUCCESS)
        RegCopyTreeW(backup.get(), nullptr, key.get());
    backup.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsBackupKey);
}

bool VirtualDeviceToolBuilt() { return GetFileAttributesW(BinPath(L"krtvdev.exe").c_str()) != INVALID_FILE_ATTRIBUTES; }

int RunVirtualDeviceTool(const std::wstring& arguments, std::string* output) {
    CapturedProcess tool;
    // The path is quoted because it may contain spaces. The arguments are passed on as they are,
    // so callers quote their own.
    if (!tool.Start(L"\"" + BinPath(L"krtvdev.exe") + L"\" " + arguments)) {
        if (output != nullptr) *output = "krtvdev did not start: error " + std::to_string(GetLastError());
        return -1;
    }
    if (!tool.Wait(60000)) {
        if (output != nullptr) *output = "krtvdev did not end within 60 s: " + tool.out();
        return -1;
    }
    if (output != nullptr) *output = tool.out();
    return static_cast<int>(tool.exitCode());
}

std::wstring VirtualDevicePath(const wchar_t* id) {
    std::string listing;
    if (RunVirtualDeviceTool(L"list --all", &listing) != 0) return std::wstring();
    // Narrows character by character, which is enough for plain ASCII ids.
    std::string wanted(id, id + wcslen(id));
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        // For a last line without a newline, end is listing.size(), so this steps past the end and
        // the loop stops.
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // ID, state, name, device path, ...
        std::vector<std::string> fields;
        size_t from = 0;
        // Keeps empty fields so that later columns do not shift: "a", tab, tab, "b" gives three
        // fields, the middle one empty.
        for (;;) {
            size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (fields.size() >= 4 && fields[0] == wanted) return std::wstring(fields[3].begin(), fields[3].end());
    }
    return std::wstring();
}

// True only if the window answered in time and its answer was TRUE. The structure stays zeroed
// apart from size, type and class, so it names no particular device.
bool SendDeviceRemoval(HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_W removed{};
    removed.dbcc_size = sizeof removed;
    removed.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    removed.dbcc_classguid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&removed),
                               SMTO_NORMAL, kMessageTimeoutMs, &result) != 0 &&
           result == TRUE;
}

// Removes subkeys too. A key that is already missing is no problem, as the result is ignored.
void DeleteSettingsKey() { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }

bool SettingsKeyExists() {
    UniqueRegKey key;
    return RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// RegSetKeyValueW creates the key if needed, so a test can store values straight after
// DeleteSettingsKey.
void SetSettingsDword(const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name, REG_DWORD, &value, sizeof value);
}

void SetSettingsString(const wchar_t* name, const wchar_t* value) {
    // The size is in bytes and includes the terminator: "abc" takes 8.
    RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name, REG_SZ, value,
                    static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
}

bool GetSettingsDword(const wchar_t* name, DWORD* value) {
    DWORD size = sizeof *value;
    DWORD type = 0;
    // Any type is let through and then checked, so a four-byte REG_BINARY is refused. *value may
    // have been overwritten even when this returns false.
    return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY, &type, value, &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof *value;
}

bool GetSettingsByte(const wchar_t* name, BYTE* value) {
    // Larger than the one byte expected, so that a longer value is read and then refused by its
    // size. *value is written only on success.
    BYTE data[8] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != 1)
        return false;
    *value = data[0];
    return true;
}

std::wstring GetSettingsString(const wchar_t* name) {
    wchar_t text[300] = {};
    // Holds back one of the 300 characters, 598 bytes in all, so the zeroed last one always ends
    // the text. The marker returned below keeps a missing value distinct from an empty one.
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, text, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return L"<missing>";
    return text;
}

PerformanceKeyGuard::PerformanceKeyGuard() {
    UniqueRegKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                        key.put(), &disposition) == ERROR_SUCCESS)
        created_ = disposition == REG_CREATED_NEW_KEY;
}

PerformanceKeyGuard::~PerformanceKeyGuard() {
    if (created_) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, KEY_WOW64_64KEY, 0);
}

// All or nothing: one missing or wrongly typed value gives an empty list, never a shorter one.
// Reads the 64-bit registry view, the one the constructor creates the key in.
std::vector<DWORD> PerformanceKeyGuard::Params() const {
    std::vector<DWORD> values;
    for (const wchar_t* name : {L"param1", L"param2", L"param3", L"param4"}) {
        DWORD value = 0, size = sizeof value, type = 0;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kPerformanceKey, name, RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &type, &value,
                         &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            return {};
        values.push_back(value);
    }
    return values;
}

void PerformanceKeyGuard::ClearParams() const {
    for (const wchar_t* name : {L"param1", L"param2", L"param3", L"param4"})
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kPerformanceKey, name);
}

}  // namespace krt::test
