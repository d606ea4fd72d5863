/*
 * Turns manifest bytes into an AppManifest: the JSON is decoded, the object for this processor is
 * selected, and its text, size and policy values are copied out. A syntax error returns the
 * default record early, while a missing key or a value of the wrong type only gives that field its
 * fallback. The caller therefore has to test the record for completeness before acting on it. No
 * state is kept between calls.
 */
#include "service/ManifestParser.h"

#include "service/ArchKey.h"
#include "service/BuildSelection.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariant>

namespace {

// Anything but a JSON string reads as empty, so a version written as a number is not guessed at.
QString trimmedText(const QJsonObject &build, const char *key)
{
    return build.value(QLatin1String(key)).toString().trimmed();
}

// The default also applies when the value is not a JSON boolean: the string "false" for
// silent_download still reads as true.
bool policyFlag(const QJsonObject &policy, const char *key, bool defaultValue)
{
    return policy.value(QLatin1String(key)).toBool(defaultValue);
}

} // namespace

QJsonObject selectPlatformObject(const QJsonObject &root, QString *platformKey)
{
    return BuildSelection::select(root, Security::currentArchKey(), BuildSelection::RootDefaults::Inherit,
                                  platformKey);
}

ManifestParser::ManifestParser(QObject *parent)
    : QObject(parent)
{
}

ManifestParser::~ManifestParser() = default;

AppManifest ManifestParser::parse(const QByteArray &data) const
{
    AppManifest manifest;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qWarning() << "Manifest JSON parse error:" << parseError.errorString();
        return manifest;
    }

    QString platformKey;
    // Valid JSON whose root is not an object, such as an array, becomes an empty object here and
    // goes on as a document without keys.
    const QJsonObject build = selectPlatformObject(document.object(), &platformKey);
    const QJsonObject policy = build.value(QLatin1String("update_policy")).toObject();

    manifest.platformKey = platformKey;
    manifest.appName = trimmedText(build, "app_name");
    manifest.version = trimmedText(build, "version");
    manifest.forceUpdateVersion = trimmedText(build, "force_update_version");
    manifest.zipUrl = trimmedText(build, "zip_url");
    manifest.zipSha256 = trimmedText(build, "zip_sha256");
    // Going through QVariant accepts a size written as a number or as text: 1048576 and "1048576"
    // both give 1048576. A missing or non-numeric value gives 0.
    manifest.zipSize = build.value(QLatin1String("zip_size")).toVariant().toLongLong();
    manifest.mainExe = trimmedText(build, "main_exe");
    manifest.installerSha256 = trimmedText(build, "installer_sha256");
    manifest.mainExeSha256 = trimmedText(build, "main_exe_sha256");

    manifest.silentDownload = policyFlag(policy, "silent_download", true);
    manifest.closeRunningApp = policyFlag(policy, "close_running_app", true);
    manifest.restartRequired = policyFlag(policy, "restart_required", false);
    manifest.notifyUser = policyFlag(policy, "notify_user", true);

    qDebug() << "Parsed manifest for platform [" << manifest.platformKey << "]:" << manifest.appName << "v"
             << manifest.version << "force>=" << manifest.forceUpdateVersion << "- ZIP:" << manifest.zipUrl
             << "- Size:" << manifest.zipSize << "bytes";
    return manifest;
}
