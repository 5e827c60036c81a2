#include "tests/installer/installer_support.h"

#include <shellapi.h>

#include <cstdio>

namespace krt::test {

namespace {

constexpr wchar_t kSetupParent[] = L"SOFTWARE\\KORU";
constexpr wchar_t kSetupKey[] = L"SOFTWARE\\KORU\\T Series Setup";
// Names the 64-bit registry view explicitly, so the same key is reached whatever the bitness of
// the test program.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Errors are not reported separately: the returned key is empty when it could not be opened or
// created, and callers that care test it.
UniqueRegKey OpenSetupKey(bool create) {
    UniqueRegKey key;
    if (create) {
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, nullptr, 0, KEY_ALL_ACCESS | kView, nullptr, key.put(),
                        nullptr);
    } else {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_ALL_ACCESS | kView, key.put());
    }
    return key;
}

void DeleteSetupKey() {
    UniqueRegKey parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupParent, 0, KEY_ALL_ACCESS | kView, parent.put()) == ERROR_SUCCESS) {
        // RegDeleteKeyExW refuses a key that has subkeys, so the contents go first. The parent key
        // is left in place.
        RegDeleteTreeW(parent.get(), L"T Series Setup");
        RegDeleteKeyExW(parent.get(), L"T Series Setup", kView, 0);
    }
}

std::wstring ImageName(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // The notification can be read after the process is gone. Opening it then fails and this text
    // stands in for the image path.
    wchar_t image[MAX_PATH] = L"(ended)";
    DWORD length = MAX_PATH;
    if (process) QueryFullProcessImageNameW(process.get(), 0, image, &length);
    return image;
}

// `dir` must end with a backslash, because names and the search pattern are appended directly.
void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder or climb out of it.
            if (name == L"." || name == L"..") continue;
            const std::wstring full = dir + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full + L"\\");
            } else {
                // DeleteFileW refuses read-only files, so the attribute is cleared first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(search, &found));
        // The search holds the folder open, so it must be closed before RemoveDirectoryW can
        // succeed.
        FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

SetupKeyScope::SetupKeyScope() {
    // Opened without creating, so that keyExisted_ tells the destructor whether to delete the key
    // or to restore its values.
    UniqueRegKey key = OpenSetupKey(false);
    keyExisted_ = static_cast<bool>(key);
    // Only these two values are put back when the key existed before, so a test that changes
    // another one needs it added here.
    for (const wchar_t* name : {L"ControlPanel", L"InstallPath"}) {
        Saved saved;
        saved.name = name;
        DWORD bytes = 0;
        // The first query yields type and size, the second fills the buffer. A value that cannot
        // be read counts as absent.
        if (key && RegQueryValueExW(key.get(), name, nullptr, &saved.type, nullptr, &bytes) == ERROR_SUCCESS) {
            saved.data.resize(bytes);
            saved.present =
                RegQueryValueExW(key.get(), name, nullptr, &saved.type, saved.data.data(), &bytes) == ERROR_SUCCESS;
            saved.data.resize(bytes);
        }
        saved_.push_back(saved);
    }
}

SetupKeyScope::~SetupKeyScope() {
    if (!keyExisted_) {
        DeleteSetupKey();
        return;
    }
    // Opened with creation because the test may have removed the key.
    UniqueRegKey key = OpenSetupKey(true);
    for (const Saved& saved : saved_) {
        if (saved.present) {
            RegSetValueExW(key.get(), saved.name.c_str(), 0, saved.type, saved.data.data(),
                           static_cast<DWORD>(saved.data.size()));
        } else {
            RegDeleteValueW(key.get(), saved.name.c_str());
        }
    }
}

void SetupKeyScope::SetString(const wchar_t* name, const std::wstring& text) {
    // The size counts the terminator: three characters give (3 + 1) * 2 = 8 bytes.
    SetRaw(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void SetupKeyScope::SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    UniqueRegKey key = OpenSetupKey(true);
    RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes);
}

void SetupKeyScope::Remove(const wchar_t* name) {
    UniqueRegKey key = OpenSetupKey(false);
    if (key) RegDeleteValueW(key.get(), name);
}

void SetupKeyScope::RemoveKey() { DeleteSetupKey(); }

ScratchDir::ScratchDir() {
    static int counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wchar_t name[64];
    // The process id separates test programs running at once, the counter separates folders within
    // one of them.
    swprintf(name, 64, L"krt-installer-%lu-%d\\", GetCurrentProcessId(), ++counter);
    path_ = std::wstring(temp) + name;
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

ProcessWatch& ProcessWatch::Get() {
    // One instance serves the whole process, since the process joins the job for good.
    static ProcessWatch watch;
    return watch;
}

ProcessWatch::ProcessWatch() {
    // Wine starts the desktop's helper process from whichever process first
    // needs the desktop window, and it lives as long as the session. Making
    // sure it exists before joining the job keeps it out of what we watch.
    GetDesktopWindow();
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job_ || !port_) return;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = job_.get();
    association.CompletionPort = port_.get();
    // The port is attached before the process joins, so no later start goes unannounced. ok_ needs
    // both steps to succeed.
    ok_ = SetInformationJobObject(job_.get(), JobObjectAssociateCompletionPortInformation, &association,
                                  sizeof(association)) &&
          AssignProcessToJobObject(job_.get(), GetCurrentProcess());
}

// Handles one notification; false means that none arrived in time. Notifications of other kinds
// are consumed and still return true, so draining loops go on.
bool ProcessWatch::Pump(DWORD timeoutMs) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    if (!GetQueuedCompletionStatus(port_.get(), &message, &key, &detail, timeoutMs)) return false;
    // Job notifications carry the process id in the place of the OVERLAPPED pointer.
    const DWORD pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail));
    // Joining the job announces the test process itself. Recording it would keep live_ from ever
    // becoming empty.
    if (pid == GetCurrentProcessId()) return true;
    if (message == JOB_OBJECT_MSG_NEW_PROCESS) {
        live_[pid] = ImageName(pid);
        fresh_.push_back(pid);
    } else if (message == JOB_OBJECT_MSG_EXIT_PROCESS || message == JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS) {
        live_.erase(pid);
    }
    return true;
}

bool ProcessWatch::Reset() {
    const bool ended = WaitUntilAllEnded();
    fresh_.clear();
    return ended;
}

std::vector<DWORD> ProcessWatch::TakeStarted() {
    // A zero timeout empties the queue without waiting. The processes returned may still be
    // running, as live_ is kept separately.
    while (Pump(0)) {}
    std::vector<DWORD> started;
    started.swap(fresh_);
    return started;
}

bool ProcessWatch::WaitUntilAllEnded(DWORD timeoutMs) {
    // One deadline covers all processes: if 15000 of 60000 ms have passed, the next wait lasts at
    // most 45000.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (Pump(0)) {}
    while (!live_.empty()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        Pump(static_cast<DWORD>(deadline - now));
    }
    return true;
}

std::string ProcessWatch::Describe() const {
    std::string text;
    for (const auto& [pid, image] : live_) {
        text += std::to_string(pid) + " " + Ascii(image) + "; ";
    }
    return text;
}

void DirectStandInRecord(const std::wstring& file) {
    // Removes an older record, so a later read cannot mistake it for a new one.
    DeleteFileW(file.c_str());
    SetEnvironmentVariableW(L"KRT_STANDIN_RECORD", file.c_str());
}

StandInRecord ReadStandInRecord(const std::wstring& file) {
    StandInRecord record;
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return record;
    std::wstring text(8192, L'\0');
    DWORD got = 0;
    ReadFile(handle, &text[0], static_cast<DWORD>(text.size() * sizeof(wchar_t)), &got, nullptr);
    CloseHandle(handle);
    text.resize(got / sizeof(wchar_t));
    const size_t first = text.find(L'\n');
    const size_t second = first == std::wstring::npos ? std::wstring::npos : text.find(L'\n', first + 1);
    // Both line ends are required, so an incomplete record is reported as not present.
    if (second == std::wstring::npos) return record;
    record.present = true;
    record.commandLine = text.substr(0, first);
    // With line ends at 7 and 12 the folder starts at 8 and has 12 - 7 - 1 = 4 characters.
    record.currentDirectory = text.substr(first + 1, second - first - 1);
    return record;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> parts;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    if (argv == nullptr) return parts;
    for (int i = 0; i < count; ++i) parts.emplace_back(argv[i]);
    // The array and its strings are one block, so it is freed only after the strings have been
    // copied.
    LocalFree(argv);
    return parts;
}

int RunProgram(const std::wstring& commandLine, const wchar_t* directory) {
    // CreateProcessW may write to the command line buffer, so it gets a copy of its own.
    std::wstring writable = commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, &writable[0], nullptr, nullptr, FALSE, 0, nullptr, directory, &startup, &started)) {
        return -1;
    }
    UniqueHandle process(started.hProcess);
    UniqueHandle thread(started.hThread);
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Ascii(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace krt::test
