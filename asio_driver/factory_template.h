// The table that tells the class factory which classes this server makes and
// how: one entry, the driver.
#pragma once

#include "asio_driver/unknown.h"

#include <windows.h>

namespace krt {

struct CFactoryTemplate {
    const wchar_t* name;
    const CLSID* clsid;
    // Makes the object for an optional outer unknown; null when memory ran
    // out. A failure it reports through the HRESULT makes the factory destroy
    // the object again.
    CUnknown* (*create)(IUnknown* outer, HRESULT* result);
    void (*initialise)(BOOL loading, const CLSID* clsid);  // none here
};

extern const CFactoryTemplate g_factoryTemplates[];
extern const int g_factoryTemplateCount;

}  // namespace krt
