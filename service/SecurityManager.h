#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

namespace Security {

// Carries Halcyra's security checks. Every check works only on its arguments and reports what it
// observes through securityEvent, emitted directly on the calling thread.
class SecurityManager : public QObject
{
    Q_OBJECT

public:
    explicit SecurityManager(QObject *parent = nullptr);
    ~SecurityManager() override;

    // The largest manifest that validateManifest accepts.
    static constexpr qsizetype MaxManifestBytes = 32768;

    // Whether the manifest may be used at all. manifestUrl is where it finally came from, after
    // redirects. On false, error holds the first failed check; on true it is left as it was.
    bool validateManifest(const QByteArray &data, const QUrl &manifestUrl, QString &error);
    // A package address must be HTTP(S), free of credentials and fragments, and on the manifest's
    // host, scheme and port. error is written only on false.
    bool isTrustedUpdateUrl(const QUrl &url, const QUrl &manifestUrl, QString &error);
    static bool isValidSha256(const QString &hash);

    // Reversible scrambling of a text with s_obfKey (UTF-8 bytes XOR key, no further encoding).
    static QString decodeString(const QByteArray &data);
    static QByteArray encodeString(const QString &text);

    // The deployment's scramble key (KELVANE_SCRAMBLE_KEY), the one the manifest address is
    // scrambled with.
    static const QByteArray s_obfKey;

    // File checks. Each reports through securityEvent only; none changes the file it examines.
    // Paths are taken as on Windows: backslashes separate folders.

    // The file's size lies within tolerancePercent of expectedSize (a deviation equal to the
    // tolerance passes).
    bool verifyFileSize(const QString &filePath, qint64 expectedSize, double tolerancePercent);
    // The file's SHA-256 digest equals expectedSha256 in any letter case; an empty digest fails.
    bool verifyDownloadedFile(const QString &filePath, const QString &expectedSha256);
    // An installed executable: present, named expectedName (any case; empty: any name), at least
    // 1024 bytes, starting with "MZ" when it is an ".exe", and of the given digest when one is given.
    bool verifyInstalledExecutable(const QString &exePath, const QString &expectedName,
                                   const QString &expectedSha256);
    // Whether an archive entry, extracted into extractionFolder, stays inside that folder.
    static bool isSafeExtractPath(const QString &entryPath, const QString &extractionFolder);

Q_SIGNALS:
    void securityEvent(const QString &event);

private:
    bool fail(QString &error, const QString &message, const QString &event);
};

// The validator's build selection for Windows on this processor: the build as published, with no
// root defaults (see BuildSelection).
QJsonObject pickPlatformObject(const QJsonObject &root, QString *platformKey);

} // namespace Security
