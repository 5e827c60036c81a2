// krtsetup_pages: steps through the setup program's pages for
// scripts/setup-screenshots, which takes the pictures between the steps.
//   krtsetup_pages wait TITLE   waits until the window TITLE... shows a page whose
//                               button 1 (Next, Install, Finish) can be clicked
//   krtsetup_pages next TITLE   clicks that button and waits for the next page
//                               (or for the window to close)
// Exit code 0 when the page came, 1 when it did not within a minute.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr int kNextButton = 1;

// The visible window whose title starts with TITLE (the setup program has
// hidden ones of the same title, and some pages add a space to it).
HWND MainWindow(const wchar_t* title) {
    struct Search {
        const wchar_t* title;
        HWND found;
    } search{title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t text[256] = {};
            GetWindowTextW(window, text, 256);
            if (!IsWindowVisible(window) || wcsncmp(text, s->title, wcslen(s->title)) != 0) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// What tells one page from the next: the visible dialog inside the main
// window that holds the page's controls, and the text of button 1 ("Next >",
// "Install", "Finish").
struct PageState {
    HWND page = nullptr;
    wchar_t button[64] = {};
    bool operator==(const PageState& other) const { return page == other.page && wcscmp(button, other.button) == 0; }
};

PageState StateOf(HWND main) {
    PageState state;
    for (HWND child = FindWindowExW(main, nullptr, L"#32770", nullptr); child != nullptr;
         child = FindWindowExW(main, child, L"#32770", nullptr)) {
        if (IsWindowVisible(child)) state.page = child;
    }
    GetDlgItemTextW(main, kNextButton, state.button, 64);
    return state;
}

template <typename Condition>
bool WaitUntil(Condition condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        Sleep(100);
    }
    return false;
}

bool PageReady(const wchar_t* title, const PageState* previous) {
    HWND main = MainWindow(title);
    if (main == nullptr) return false;
    const PageState state = StateOf(main);
    HWND next = GetDlgItem(main, kNextButton);
    return state.page != nullptr && (previous == nullptr || !(state == *previous)) && next != nullptr &&
           IsWindowEnabled(next);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (wcscmp(argv[1], L"wait") != 0 && wcscmp(argv[1], L"next") != 0)) {
        std::fputs("usage: krtsetup_pages wait|next TITLE\n", stderr);
        return 2;
    }
    const wchar_t* title = argv[2];
    if (wcscmp(argv[1], L"wait") == 0) return WaitUntil([&] { return PageReady(title, nullptr); }) ? 0 : 1;

    HWND main = MainWindow(title);
    if (main == nullptr) return 1;
    const PageState before = StateOf(main);
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(kNextButton, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(main, kNextButton)));
    return WaitUntil([&] { return !IsWindow(main) || PageReady(title, &before); }) ? 0 : 1;
}
