#pragma once

#include "core/AppManifest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

// Reads the manifest document into the record of the build selected for this machine. It rejects
// nothing: an unreadable document gives the default record, which the caller's completeness test
// turns into a failure. Diagnostics go to Qt's debug and warning output only.
class ManifestParser : public QObject
{
    Q_OBJECT

public:
    explicit ManifestParser(QObject *parent = nullptr);
    ~ManifestParser() override;

    AppManifest parse(const QByteArray &data) const;
};

// The parser's build selection for Windows on this processor: a build found under a key inherits
// the root's defaults (see BuildSelection).
QJsonObject selectPlatformObject(const QJsonObject &root, QString *platformKey);
