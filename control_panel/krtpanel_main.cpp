// The application object of the settings program.
#include "control_panel/framework/app.h"

namespace {

class Placeholder : public krt::ui::CWinAppEx {
public:
    BOOL InitInstance() override { return FALSE; }
};

Placeholder theApp;

}  // namespace
