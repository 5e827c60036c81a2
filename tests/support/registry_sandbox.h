// Gives a test its own HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE: the process's
// predefined key is pointed at a scratch key of the test's own, so code that
// opens the fixed product keys (settings, setup) works inside the scratch key
// and the real keys of the prefix stay as they were.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <string>

namespace krt::test {

class RegistrySandbox {
public:
    // `root` is HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; `name` makes the
    // scratch key unique to the suite.
    RegistrySandbox(HKEY root, const wchar_t* name);
    ~RegistrySandbox();
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;

    bool ok() const { return ok_; }

    // Deletes the scratch key while the redirection still points at it, so
    // that every open or create below the root fails (ERROR_KEY_DELETED).
    bool DeleteScratchKey();

private:
    HKEY root_;
    std::wstring path_;
    UniqueRegKey scratch_;
    bool ok_ = false;
};

}  // namespace krt::test
