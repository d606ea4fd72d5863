#include "service/SecurityManager.h"

namespace Security {

SecurityManager::SecurityManager(QObject *parent)
    : QObject(parent)
{
}

SecurityManager::~SecurityManager() = default;

} // namespace Security
