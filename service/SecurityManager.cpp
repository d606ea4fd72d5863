#include "service/SecurityManager.h"

#include "service/ManifestAddress.h"

#include "ScrambleKey.h"

namespace Security {

SecurityManager::SecurityManager(QObject *parent)
    : QObject(parent)
{
}

SecurityManager::~SecurityManager() = default;

const QByteArray SecurityManager::s_obfKey(kelvaneScrambleKey, sizeof(kelvaneScrambleKey));

QString SecurityManager::decodeString(const QByteArray &data)
{
    return QString::fromUtf8(ManifestAddress::applyKey(data, s_obfKey));
}

QByteArray SecurityManager::encodeString(const QString &text)
{
    return ManifestAddress::applyKey(text.toUtf8(), s_obfKey);
}

} // namespace Security
