// Starting another program. CreateProcess hands back two handles; here both
// have an owner from the moment they exist, whether the caller waits for the
// program or lets it run on by itself.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

namespace krt {

struct StartedProcess {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD id = 0;
    explicit operator bool() const { return static_cast<bool>(process); }
};

// CreateProcessW without inherited handles. `commandLine` may be null; when
// given, the system may write into it, as CreateProcessW does. Empty on
// failure, with GetLastError set.
StartedProcess StartProcess(const wchar_t* application, wchar_t* commandLine, DWORD flags,
                            const wchar_t* directory = nullptr);

// The same for text in the ANSI code page.
StartedProcess StartProcess(const char* application, char* commandLine, DWORD flags, const char* directory = nullptr);

}  // namespace krt
