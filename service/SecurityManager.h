#pragma once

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

Q_SIGNALS:
    void securityEvent(const QString &event);
};

} // namespace Security
