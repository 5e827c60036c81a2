// What the setup program's system test reads from inside Windows, printed as
// UTF-8 so that a shell script can compare it:
//   krtprobe version FILE...            one line per file: its version resource
//   krtprobe reg 32|64 ROOT KEY [VALUE] a REG_SZ or REG_DWORD value (the
//                                       default value without VALUE), or
//                                       exit code 1
// ROOT is HKLM, HKCU or HKCR. Exit code 1 when something cannot be read.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The length of -1 makes the count include the terminating null, so n is 1 for empty text and 0
// when the conversion fails; both print nothing. The second call fills exactly n bytes, and fputs
// stops at the null among them.
void PrintUtf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    fputs(out.c_str(), stdout);
}

// The language and code page of the file's first string table.
bool FirstTranslation(const void* info, wchar_t (&block)[64]) {
    struct Translation {
        WORD language;
        WORD codepage;
    };
    // VerQueryValueW points t into the caller's version block, so nothing is freed here and t is
    // good only as long as that block.
    Translation* t = nullptr;
    UINT size = 0;
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&t), &size) ||
        size < sizeof(Translation))
        return false;
    // Language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\; the trailing
    // backslash lets the caller append a string name directly.
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", t->language, t->codepage);
    return true;
}

// Prints one line for the file even on failure, so the output keeps one line per argument; the
// return value is 0 or 1.
int PrintVersion(const wchar_t* file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        PrintUtf8(file);
        printf(": no version resource\n");
        return 1;
    }
    std::vector<BYTE> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    wchar_t block[64];
    // The order matters: the block must be filled before it is queried, and fixed then points into
    // info, which has to outlive the printing below.
    if (!GetFileVersionInfoW(file, 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
        fixed_size < sizeof(VS_FIXEDFILEINFO) || !FirstTranslation(info.data(), block)) {
        PrintUtf8(file);
        printf(": unreadable version resource\n");
        return 1;
    }
    PrintUtf8(file);
    // Each 32-bit half packs two numbers, high word first: an MS half of 0x00010002 prints as 1.2.
    printf("|file %u.%u.%u.%u|product %u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS),
           LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    static const wchar_t* const kNames[] = {L"FileVersion",     L"ProductVersion", L"CompanyName",     L"ProductName",
                                            L"FileDescription", L"LegalCopyright", L"OriginalFilename"};
    for (const wchar_t* name : kNames) {
        const std::wstring path = std::wstring(block) + name;
        wchar_t* text = nullptr;
        UINT length = 0;
        // The label is printed before the lookup, so a missing string leaves an empty field and
        // the line keeps its layout.
        printf("|%ls=", name);
        if (VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) && length > 0)
            PrintUtf8(text);
    }
    printf("\n");
    return 0;
}

int PrintRegistryValue(const wchar_t* view, const wchar_t* root_name, const wchar_t* key, const wchar_t* value) {
    HKEY root = nullptr;
    if (wcscmp(root_name, L"HKLM") == 0) root = HKEY_LOCAL_MACHINE;
    if (wcscmp(root_name, L"HKCU") == 0) root = HKEY_CURRENT_USER;
    if (wcscmp(root_name, L"HKCR") == 0) root = HKEY_CLASSES_ROOT;
    if (root == nullptr) return 2;
    // Any view other than "32" reads the 64-bit one.
    const REGSAM sam = KEY_QUERY_VALUE | (wcscmp(view, L"32") == 0 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    wchar_t data[1024] = {};
    // One element is held back for the terminator written below: 2046 of the 2048 bytes are
    // offered, and a longer value fails the query and returns 1.
    DWORD bytes = sizeof data - sizeof data[0];
    DWORD type = 0;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key, 0, sam, &opened) != ERROR_SUCCESS) return 1;
    const LONG rc = RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    RegCloseKey(opened);
    if (rc == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof(DWORD)) {
        DWORD number = 0;
        memcpy(&number, data, sizeof number);
        printf("%lu\n", static_cast<unsigned long>(number));
        return 0;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return 1;
    // Registry strings may be stored without a terminator. Six bytes of "abc" put the null at
    // index 3; the largest read puts it at 1023, the last element.
    data[bytes / sizeof data[0]] = L'\0';
    PrintUtf8(data);
    printf("\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && wcscmp(argv[1], L"version") == 0) {
        int rc = 0;
        // One unreadable file makes the exit code 1, but the remaining files are still printed.
        for (int i = 2; i < argc; ++i) rc |= PrintVersion(argv[i]);
        return rc;
    }
    // A null value name makes the query read the key's default value.
    if ((argc == 5 || argc == 6) && wcscmp(argv[1], L"reg") == 0)
        return PrintRegistryValue(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    fprintf(stderr, "usage: krtprobe version FILE... | krtprobe reg 32|64 HKLM|HKCU|HKCR KEY [VALUE]\n");
    return 2;
}
