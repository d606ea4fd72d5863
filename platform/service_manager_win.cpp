// Placeholder so that the Windows build links: every call fails until the Win32 backend lands.
#include "platform/service_manager.h"

namespace platform {

bool startServiceCtrlDispatcher(const ServiceTableEntry *) { return false; }
ServiceStatusHandle registerServiceCtrlHandler(const char16_t *, ServiceControlHandler) { return nullptr; }
bool setServiceStatus(ServiceStatusHandle, const ServiceStatus &) { return false; }

} // namespace platform
