#include "asio_driver/factory_template.h"

#include "asio_driver/driver_ids.h"
#include "asio_driver/krasio.h"

namespace krt {

const CFactoryTemplate factoryTemplates[] = {
    {L"KRASIO", &CLSID_KRASIO, &KRASIO::CreateInstance, nullptr},
};

const int factoryTemplateCount = sizeof(factoryTemplates) / sizeof(factoryTemplates[0]);

}  // namespace krt
