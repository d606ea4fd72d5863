/*
 * Turns a file into the hexadecimal text of its SHA-256 and compares that with an expected text.
 * An empty result from computeSha256 stands for failure, and verify turns it into a failed check.
 */
#include "core/HashVerifier.h"

#include "core/PathNormalization.h"
#include "core/FileSha256.h"

#include <QDebug>
#include <QFile>

HashVerifier::HashVerifier(QObject *parent)
    : QObject(parent)
{
}

HashVerifier::~HashVerifier() = default;

QString HashVerifier::computeSha256(const QString &filePath)
{
    // Backslashes separate folders here as they do on Windows.
    QFile file(UpdateCore::cleanPath(filePath));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot open file for hashing:" << filePath;
        return QString();
    }
    QByteArray digest;
    const bool complete = FileSha256::digestOf(file, digest);
    file.close();
    // digestOf assigns the digest only after the last chunk, so a read that breaks off never
    // yields the hash of half a file.
    if (!complete) {
        qWarning() << "Cannot read file for hashing:" << filePath;
        return QString();
    }
    return QString::fromLatin1(digest.toHex()).toLower();
}

bool HashVerifier::verify(const QString &filePath, const QString &expectedHash)
{
    if (expectedHash.isEmpty()) {
        qDebug() << "No hash provided for" << filePath << "- skipping verification";
        return true;
    }
    const QString actual = computeSha256(filePath);
    if (actual.isEmpty())
        return false;
    // The computed text is already lower case, so folding the expected one is enough to ignore
    // letter case.
    const QString expected = expectedHash.toLower();
    if (expected == actual)
        return true;
    qWarning() << "Hash mismatch for" << filePath;
    qWarning() << "  Expected:" << expected;
    qWarning() << "  Actual:  " << actual;
    return false;
}
