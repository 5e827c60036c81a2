#include "settings_program/framework/app.h"

namespace krt::ui {

namespace {

CWinApp* g_app = nullptr;

}  // namespace

CWinApp::CWinApp() {
    if (g_app == nullptr) g_app = this;
}

CWinApp::~CWinApp() {
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run() {
    MSG message;
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0 && got != -1) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }

int AfxWinMain(HINSTANCE instance) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) return 1;
    try {
        app->m_hInstance = instance;
        if (!app->InitInstance()) return app->ExitInstance();
        return app->Run();
    } catch (...) {
        // Out of memory before or after the dialog: end quietly, as every
        // other start-up failure does.
        return 1;
    }
}

}  // namespace krt::ui
