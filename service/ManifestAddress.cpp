/*
 * Recovers the manifest address from its built-in hexadecimal text by decoding it to bytes, XORing
 * them with the repeating key and reading the result as UTF-8.
 */
#include "service/ManifestAddress.h"

#include "ScrambleKey.h"

QByteArray ManifestAddress::scrambleKey()
{
    // The explicit length keeps key bytes of value zero, where a C-string constructor would stop.
    return QByteArray(kelvaneScrambleKey, sizeof(kelvaneScrambleKey));
}

QString ManifestAddress::manifestAddress()
{
    return unscramble(scrambledText(), scrambleKey());
}

QString ManifestAddress::unscramble(const QByteArray &hexText, const QByteArray &key)
{
    return QString::fromUtf8(applyKey(QByteArray::fromHex(hexText), key));
}

QByteArray ManifestAddress::scramble(const QString &address, const QByteArray &key)
{
    return applyKey(address.toUtf8(), key).toHex();
}

QByteArray ManifestAddress::applyKey(const QByteArray &bytes, const QByteArray &key)
{
    // An empty key would make the modulo below divide by zero.
    if (key.isEmpty())
        return bytes;
    QByteArray result(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        result[i] = char(bytes.at(i) ^ key.at(i % key.size()));
    return result;
}
