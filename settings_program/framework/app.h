// The application object: one global instance whose InitInstance does the
// program's work. The framework's entry point finds it and runs it.
#pragma once

#include <windows.h>

namespace krt::ui {

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Returning FALSE ends the program (after ExitInstance); TRUE enters Run.
    virtual BOOL InitInstance();
    // The program's exit code.
    virtual int ExitInstance();
    // A message loop until WM_QUIT, for programs that keep running after
    // InitInstance; dialog programs never get here.
    virtual int Run();

    HINSTANCE m_hInstance = nullptr;
};

// The extended application base the settings program derives from; it adds
// nothing that the program uses beyond CWinApp.
class CWinAppEx : public CWinApp {};

CWinApp* AfxGetApp();

// What the entry point does with the application object; separate so that
// tests can run it.
int AfxWinMain(HINSTANCE instance);

}  // namespace krt::ui
