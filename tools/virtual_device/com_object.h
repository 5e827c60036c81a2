// Internal: the simulator's COM objects count themselves in the module's
// object count, which DllCanUnloadNow answers from.
#pragma once

#include "shared/com_object.h"
#include "tools/virtual_device/model.h"

namespace krt::vdev {

struct VdevModuleCount {
    static void Add(long n) { g_objectCount += n; }
};

template <class First, class... Rest>
using ComObject = CountedComObject<VdevModuleCount, First, Rest...>;

}  // namespace krt::vdev
