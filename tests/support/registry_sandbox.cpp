#include "registry_sandbox.h"

namespace krt::test {

namespace {
const wchar_t kSandboxParent[] = L"Software\\KORU-Test\\sandbox\\";
}

RegistrySandbox::RegistrySandbox(HKEY root, const wchar_t* name) : root_(root) {
    // The scratch key always lives in the real HKEY_CURRENT_USER, whichever
    // root it stands in for.
    path_ = std::wstring(kSandboxParent) + name + L"-" + std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, scratch_.put(),
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    ok_ = RegOverridePredefKey(root_, scratch_.get()) == ERROR_SUCCESS;
}

bool RegistrySandbox::DeleteScratchKey() {
    if (!ok_) return false;
    RegOverridePredefKey(root_, nullptr);
    const bool deleted = RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()) == ERROR_SUCCESS;
    return RegOverridePredefKey(root_, scratch_.get()) == ERROR_SUCCESS && deleted;
}

RegistrySandbox::~RegistrySandbox() {
    RegOverridePredefKey(root_, nullptr);
    scratch_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    // Removed only when no other sandbox is still in it.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KORU-Test\\sandbox");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KORU-Test");
}

}  // namespace krt::test
