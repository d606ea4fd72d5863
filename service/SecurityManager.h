#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace Security {

// Carries Halcyra's security checks. Every check works only on its arguments and reports what it
// observes through securityEvent, emitted directly on the calling thread.
class SecurityManager : public QObject
{
    Q_OBJECT

public:
    explicit SecurityManager(QObject *parent = nullptr);
    ~SecurityManager() override;

    // Reversible scrambling of a text with s_obfKey (UTF-8 bytes XOR key, no further encoding).
    static QString decodeString(const QByteArray &data);
    static QByteArray encodeString(const QString &text);

    // The deployment's scramble key (KELVANE_SCRAMBLE_KEY), the one the manifest address is
    // scrambled with.
    static const QByteArray s_obfKey;

Q_SIGNALS:
    void securityEvent(const QString &event);
};

} // namespace Security
