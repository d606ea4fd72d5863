#pragma once

#include <QObject>
#include <QString>

// SHA-256 digests of files, for the downloaded package and the staged main executable. Its
// diagnostics go to Qt's debug and warning output, not to the update log.
class HashVerifier : public QObject
{
    Q_OBJECT

public:
    explicit HashVerifier(QObject *parent = nullptr);
    ~HashVerifier() override;

    // 64 lower-case hexadecimal characters, or an empty string when the file cannot be read.
    static QString computeSha256(const QString &filePath);
    // True for an empty expected hash (nothing to check) or a digest equal to it in any letter case.
    static bool verify(const QString &filePath, const QString &expectedHash);
};
