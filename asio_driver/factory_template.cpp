/*
 * Ties the driver's class identifier to KRASIO::CreateInstance; the count is computed from the
 * table, so it follows added entries.
 */
#include "asio_driver/factory_template.h"

#include "asio_driver/driver_ids.h"
#include "asio_driver/krasio.h"

namespace krt {

const CFactoryTemplate g_factoryTemplates[] = {
    {L"KRASIO", &CLSID_KRASIO, &KRASIO::CreateInstance, nullptr},
};

const int g_factoryTemplateCount = sizeof(g_factoryTemplates) / sizeof(g_factoryTemplates[0]);

}  // namespace krt
