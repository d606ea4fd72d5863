/*
 * Decides whether an update manifest may be used, and whether files and archive entry paths are
 * acceptable. validateManifest runs from cheap tests to specific ones: size, JSON shape, platform
 * build, required fields, then the value of each checked field, with the package address passed on
 * to isTrustedUpdateUrl. The first failed test ends it through fail, which fills the error text
 * and emits the event. The file checks work the same way but return only a bool and emit an event,
 * and verifyInstalledExecutable ends in verifyDownloadedFile when it has a digest. No state is
 * carried from one call to the next; the scramble key is a constant.
 */
#include "service/SecurityManager.h"

#include "core/PathNormalization.h"
#include "core/SemanticVersion.h"
#include "service/ArchKey.h"
#include "service/BuildSelection.h"
#include "core/FileSha256.h"
#include "service/ManifestAddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QVariant>

#include "ScrambleKey.h"

#include <cmath>

namespace Security {

namespace {

// The limit itself is allowed: a zip_size of 2147483648 passes and 2147483649 fails. The value is
// one past the largest 32-bit int, hence qint64.
constexpr qint64 MaxPackageBytes = 2147483648LL; // 2 GiB

// These keys must be present, which says nothing about their values. main_exe_sha256, for
// instance, has to be there but may be empty.
const char *const RequiredFields[] = {"app_name",   "version",          "zip_url",        "zip_sha256",
                                      "zip_size",   "main_exe",         "installer_sha256", "main_exe_sha256"};

// A missing key or a value that is not a string gives an empty text, so a number given as
// zip_sha256 fails the format test like an empty one.
QString trimmedText(const QJsonObject &build, const char *key)
{
    return build.value(QLatin1String(key)).toString().trimmed();
}

// The port implied when an address names none. Anything but "https" counts as HTTP, and the scheme
// must already be in lower case.
int defaultPort(const QString &lowerScheme)
{
    return lowerScheme == QLatin1String("https") ? 443 : 80;
}

} // namespace

QJsonObject pickPlatformObject(const QJsonObject &root, QString *platformKey)
{
    return BuildSelection::select(root, currentArchKey(), BuildSelection::RootDefaults::None, platformKey);
}

SecurityManager::SecurityManager(QObject *parent)
    : QObject(parent)
{
}

SecurityManager::~SecurityManager() = default;

// Returns false so that a check can set its error, report and leave in one statement. An empty
// event text means that nothing is emitted, as for an empty manifest.
bool SecurityManager::fail(QString &error, const QString &message, const QString &event)
{
    error = message;
    if (!event.isEmpty())
        Q_EMIT securityEvent(event);
    return false;
}

bool SecurityManager::validateManifest(const QByteArray &data, const QUrl &manifestUrl, QString &error)
{
    if (data.isEmpty())
        return fail(error, QStringLiteral("Empty manifest received"), QString());
    // Tested before parsing, so that the work spent on JSON stays bounded. Exactly
    // MaxManifestBytes still passes.
    if (data.size() > SecurityManager::MaxManifestBytes) {
        return fail(error, QStringLiteral("Manifest too large"),
                    QStringLiteral("Manifest size exceeded: ") + QString::number(data.size()));
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return fail(error, QStringLiteral("Invalid JSON: ") + parseError.errorString(),
                    QStringLiteral("Manifest JSON parse failed"));
    }
    // Well-formed JSON may also have an array as its root, so a parse without error is not enough.
    if (!document.isObject()) {
        return fail(error, QStringLiteral("Manifest root must be a JSON object"),
                    QStringLiteral("Manifest root is not an object"));
    }

    const QJsonObject root = document.object();
    QString key;
    QJsonObject build = pickPlatformObject(root, &key);
    // Just these two fields may be given once at the root for several builds; the other required
    // ones must stand in the build itself.
    BuildSelection::insertMissingFromRoot(build, root, {"app_name", "version"});

    // Also catches an empty build: even with app_name and version taken from the root, zip_url is
    // then missing. A null or empty value gets past this loop and is left to the tests below.
    for (const char *field : RequiredFields) {
        const QString name = QLatin1String(field);
        if (!build.contains(name)) {
            return fail(error, QStringLiteral("Missing required field for platform '%1': %2").arg(key, name),
                        QStringLiteral("Manifest missing field: ") + name + QStringLiteral(" (platform=") + key
                            + QLatin1Char(')'));
        }
    }

    const QString zipUrl = trimmedText(build, "zip_url");
    QString urlError;
    // TolerantMode is also what PackageDownloader parses the package address with, so a given text
    // is read alike when checked and when fetched.
    if (!isTrustedUpdateUrl(QUrl(zipUrl, QUrl::TolerantMode), manifestUrl, urlError))
        return fail(error, urlError, QStringLiteral("Invalid manifest URL: ") + zipUrl);

    if (!isValidSha256(trimmedText(build, "zip_sha256"))) {
        return fail(error, QStringLiteral("Invalid SHA256 hash format in manifest"),
                    QStringLiteral("Invalid zip hash format"));
    }
    if (!isValidSha256(trimmedText(build, "installer_sha256"))) {
        return fail(error, QStringLiteral("Invalid installer SHA256 hash format in manifest"),
                    QStringLiteral("Invalid installer hash format"));
    }
    // Empty is accepted here, and verifyInstalledExecutable likewise treats an empty digest as not
    // given. Text that is present must be a full digest.
    const QString mainExeSha256 = trimmedText(build, "main_exe_sha256");
    if (!mainExeSha256.isEmpty() && !isValidSha256(mainExeSha256)) {
        return fail(error, QStringLiteral("Invalid main_exe SHA256 hash format in manifest"),
                    QStringLiteral("Invalid main executable hash format"));
    }

    // Going through QVariant accepts both a JSON number and a numeric string such as "1048576".
    // Text that is no number becomes 0 and is refused by the lower bound, which also keeps 0 from
    // being the divisor in the download percentage.
    const qint64 zipSize = build.value(QLatin1String("zip_size")).toVariant().toLongLong();
    if (zipSize < 1 || zipSize > MaxPackageBytes) {
        return fail(error, QStringLiteral("Invalid file size in manifest"),
                    QStringLiteral("Manifest zip_size is outside allowed range"));
    }

    // Must be a bare file name, so that joining it to a folder cannot lead elsewhere. The ".."
    // test looks at the whole text, so "app..exe" is refused too.
    const QString mainExe = trimmedText(build, "main_exe");
    if (mainExe.isEmpty() || mainExe.contains(QLatin1String("..")) || mainExe.contains(QLatin1Char('/'))
        || mainExe.contains(QLatin1Char('\\'))) {
        return fail(error, QStringLiteral("Invalid main executable name in manifest"),
                    QStringLiteral("Manifest main_exe is invalid"));
    }
    // Applies to platform keys beginning with "win" in any letter case; other keys set no rule for
    // the extension.
    if (key.startsWith(QLatin1String("win"), Qt::CaseInsensitive)
        && !mainExe.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        return fail(error, QStringLiteral("Invalid main executable name for platform '%1'").arg(key),
                    QStringLiteral("Manifest main_exe has wrong extension for ") + key);
    }

    if (!UpdateCore::SemanticVersion::isValid(trimmedText(build, "version"))) {
        return fail(error, QStringLiteral("Invalid semantic version in manifest"),
                    QStringLiteral("Manifest version is invalid"));
    }
    // Optional: an absent or blank value passes, but one that is given must be a valid version.
    const QString forceUpdateVersion = trimmedText(build, "force_update_version");
    if (!forceUpdateVersion.isEmpty() && !UpdateCore::SemanticVersion::isValid(forceUpdateVersion)) {
        return fail(error, QStringLiteral("Invalid force_update_version in manifest"),
                    QStringLiteral("Manifest force_update_version is invalid"));
    }

    Q_EMIT securityEvent(QStringLiteral("Manifest validation passed (platform=") + key + QLatin1Char(')'));
    return true;
}

// First tests the address by itself, then against the manifest's. The comparison of host, scheme
// and port needs a valid manifestUrl.
bool SecurityManager::isTrustedUpdateUrl(const QUrl &url, const QUrl &manifestUrl, QString &error)
{
    if (!url.isValid() || url.scheme().isEmpty() || url.host(QUrl::FullyDecoded).isEmpty()) {
        error = QStringLiteral("Invalid update URL");
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        error = QStringLiteral("Only HTTP/HTTPS update URLs are allowed");
        return false;
    }
    // A password can be present while the user name is empty, so both are tested.
    if (url.hasFragment() || !url.userName(QUrl::FullyDecoded).isEmpty()
        || !url.password(QUrl::FullyDecoded).isEmpty()) {
        error = QStringLiteral("Update URL must not contain embedded credentials or fragments");
        return false;
    }

    if (manifestUrl.isValid()) {
        const QString manifestHost = manifestUrl.host(QUrl::FullyDecoded);
        if (!manifestHost.isEmpty()
            && QString::compare(url.host(QUrl::FullyDecoded), manifestHost, Qt::CaseInsensitive) != 0) {
            error = QStringLiteral("Update URL host does not match manifest host");
            return false;
        }
        // A package must use the manifest's own scheme, so an HTTPS manifest cannot point to an
        // HTTP package.
        const QString manifestScheme = manifestUrl.scheme().toLower();
        if (!manifestScheme.isEmpty() && manifestScheme != scheme) {
            error = QStringLiteral("Update URL scheme does not match manifest scheme");
            return false;
        }
        // Implied ports are filled in before comparing: an HTTPS address without a port equals one
        // with 443, while 8443 against either is a mismatch.
        if (url.port(defaultPort(scheme)) != manifestUrl.port(defaultPort(manifestScheme))) {
            error = QStringLiteral("Update URL port does not match manifest port");
            return false;
        }
    }

    // HTTP is accepted but reported. validateManifest calls this before its later checks, so the
    // event may also appear for a manifest that is refused afterwards.
    if (scheme == QLatin1String("http"))
        Q_EMIT securityEvent(QStringLiteral("Manifest transport is using HTTP; integrity depends on hash verification only"));
    return true;
}

// Exactly 64 hex digits, the 32 bytes of a SHA-256 digest, in either letter case. Leading spaces
// fail, which is why validateManifest passes trimmed text.
bool SecurityManager::isValidSha256(const QString &hash)
{
    // Function-local static: built once, thread-safely, on first use.
    static const QRegularExpression hashRegex(QStringLiteral("^[a-fA-F0-9]{64}$"));
    return hashRegex.match(hash).hasMatch();
}

// The explicit length keeps zero bytes inside the key from ending it early. As a static object
// built at run time, it must not be used by static initialisers in other source files, which may
// run before it exists.
const QByteArray SecurityManager::s_obfKey(kelvaneScrambleKey, sizeof(kelvaneScrambleKey));

// XOR undoes itself, so the same applyKey call serves both directions: 0x41 with key byte 0x0F
// gives 0x4E, and 0x4E with 0x0F gives 0x41 again. It works only with the key that encodeString
// used.
QString SecurityManager::decodeString(const QByteArray &data)
{
    return QString::fromUtf8(ManifestAddress::applyKey(data, s_obfKey));
}

// The result is raw bytes that may contain zeros and need not be valid UTF-8, so it must not be
// passed around as text.
QByteArray SecurityManager::encodeString(const QString &text)
{
    return ManifestAddress::applyKey(text.toUtf8(), s_obfKey);
}

// ---- File checks and archive entry paths ----

namespace {

constexpr qint64 MinimumExecutableBytes = 1024;

// Every path the system handles is a Windows path: backslashes separate folders there, so they do
// here as well.
QString withForwardSlashes(const QString &path)
{
    QString converted = path;
    converted.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return converted;
}

// Equal to base, or below it; without regard to case, as Windows compares paths.
bool isInsideOrEqual(const QString &path, const QString &base)
{
    if (path.compare(base, Qt::CaseInsensitive) == 0)
        return true;
    // The closing slash keeps C:/AppData/x from counting as inside C:/App. A root such as C:/
    // already ends in one, and a second would match nothing below it.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return path.startsWith(prefix, Qt::CaseInsensitive);
}

// The folder part of a cleaned absolute path. Not QFileInfo::path(): Qt 6.4 returns a path whose
// last '/' lies past index 32767 unchanged, and the walk below would never end.
QString parentOf(const QString &path)
{
    // Each step gives a shorter text, C:/a/b, then C:/a, C: and finally an empty one, which is
    // what ends the walk in linksStayInside.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? path.left(slash) : QString();
}

// A link already inside the folder (left there by an earlier entry, say) would carry the entry out
// of it, though the joined path looks inside: the deepest part of the target that exists below
// the folder must resolve inside the base. A dangling link resolves to nothing and is refused.
bool linksStayInside(const QString &target, const QString &absoluteFolder, const QString &base)
{
    // With folder C:/out, target C:/out/a/b.txt and only "a" on disk, b.txt is passed over and "a"
    // decides: if it links to D:/x, the entry is refused. One resolved part is enough, since the
    // canonical path follows the links above it as well.
    for (QString current = target; current.size() > absoluteFolder.size(); current = parentOf(current)) {
        const QFileInfo info(current);
        // exists() follows links and is false for a dangling one, so isSymLink() has to be asked
        // too.
        if (info.isSymLink() || info.exists()) {
            const QString resolved = info.canonicalFilePath();
            return !resolved.isEmpty() && isInsideOrEqual(resolved, base);
        }
    }
    // Nothing below the folder exists yet, so no link can redirect the entry.
    return true;
}

// The expected name decides when there is one; otherwise the file's own suffix does.
bool needsHeaderTest(const QFileInfo &file, const QString &expectedName)
{
    if (!expectedName.isEmpty())
        return expectedName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
    return file.suffix().compare(QLatin1String("exe"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool SecurityManager::verifyFileSize(const QString &filePath, qint64 expectedSize, double tolerancePercent)
{
    const QFileInfo file(UpdateCore::cleanPath(filePath));
    // A folder has a size too (4096 on ext4), but these are checks of files.
    if (expectedSize <= 0 || !file.isFile()) {
        Q_EMIT securityEvent(QStringLiteral("Invalid input for size verification: ") + filePath);
        return false;
    }
    const qint64 actualSize = file.size();
    // Counts in both directions: for 1000 expected bytes, 960 and 1040 both deviate by 4 percent.
    // expectedSize is above 0 here, so the division is defined.
    const double deviation =
        std::abs((double(actualSize) - double(expectedSize)) / double(expectedSize)) * 100.0;
    // Written as "not within" so that a tolerance that is not a number accepts nothing.
    if (!(deviation <= tolerancePercent)) {
        Q_EMIT securityEvent(
            QStringLiteral("File size mismatch: expected %1, got %2").arg(expectedSize).arg(actualSize));
        return false;
    }
    return true;
}

// Emits one event per call, whatever the outcome. The form of expectedSha256 is not tested; text
// that is no digest simply fails to match.
bool SecurityManager::verifyDownloadedFile(const QString &filePath, const QString &expectedSha256)
{
    if (expectedSha256.isEmpty()) {
        Q_EMIT securityEvent(QStringLiteral("No hash provided for verification"));
        return false;
    }
    QFile file(UpdateCore::cleanPath(filePath));
    QByteArray digest;
    // A read that fails part way counts as a file that cannot be read.
    if (!file.open(QIODevice::ReadOnly) || !FileSha256::digestOf(file, digest)) {
        Q_EMIT securityEvent(QStringLiteral("Cannot open file for verification: ") + filePath);
        return false;
    }
    if (QString::fromLatin1(digest.toHex()).toLower() != expectedSha256.toLower()) {
        Q_EMIT securityEvent(QStringLiteral("Hash mismatch for ") + filePath);
        return false;
    }
    Q_EMIT securityEvent(QStringLiteral("File hash verified successfully: ") + filePath);
    return true;
}

// Runs from cheap to costly: presence, name, size, the first two bytes, and only then the digest,
// which needs the whole file.
bool SecurityManager::verifyInstalledExecutable(const QString &exePath, const QString &expectedName,
                                                const QString &expectedSha256)
{
    const auto failWith = [this](const QString &event) {
        Q_EMIT securityEvent(event);
        return false;
    };
    const QFileInfo file(UpdateCore::cleanPath(exePath));
    if (!file.isFile())
        return failWith(QStringLiteral("Installed executable not found: ") + exePath);
    if (!expectedName.isEmpty() && file.fileName().compare(expectedName, Qt::CaseInsensitive) != 0)
        return failWith(QStringLiteral("Installed executable name mismatch"));
    if (file.size() < MinimumExecutableBytes)
        return failWith(QStringLiteral("Installed executable is unexpectedly small"));

    if (needsHeaderTest(file, expectedName)) {
        QFile executable(file.filePath());
        if (!executable.open(QIODevice::ReadOnly))
            return failWith(QStringLiteral("Installed executable could not be opened: ") + exePath);
        // A failed read returns fewer bytes and so fails the comparison too. The file closes at
        // the end of this block, before verifyDownloadedFile opens it again.
        if (executable.read(2) != QByteArrayLiteral("MZ"))
            return failWith(QStringLiteral("Installed executable PE header is invalid"));
    }

    // A digest failure gives two events: the exact cause from verifyDownloadedFile, then the
    // general one from here.
    if (expectedSha256.isEmpty())
        Q_EMIT securityEvent(QStringLiteral("Installed executable hash was not provided; structural checks only"));
    else if (!verifyDownloadedFile(exePath, expectedSha256))
        return failWith(QStringLiteral("Installed executable hash validation failed"));

    Q_EMIT securityEvent(QStringLiteral("Installed executable verified: ") + exePath);
    return true;
}

// Emits no event. The answer depends on the links on disk at the time of the call, so ask for each
// entry just before extracting it, not for the whole archive in advance.
bool SecurityManager::isSafeExtractPath(const QString &entryPath, const QString &extractionFolder)
{
    static const QRegularExpression badChars(QStringLiteral("[<>:\"|?*\\x00-\\x1f]"));

    const QString entry = withForwardSlashes(entryPath);
    // The conversion above lets the one slash test cover \\server paths as well. Refusing colons
    // rules out drive letters and alternate data streams such as a.txt:b.
    if (entry.isEmpty() || entry.startsWith(QLatin1Char('/')) || entry.contains(QLatin1String(".."))
        || entry.contains(QLatin1Char(':')))
        return false;

    const QDir folder(withForwardSlashes(extractionFolder));
    // The canonical path is empty for a folder that does not exist yet; its absolute path then
    // serves as the base.
    QString base = folder.canonicalPath();
    if (base.isEmpty())
        base = folder.absolutePath();
    base = QDir::cleanPath(base);
    const QString target = QDir::cleanPath(QFileInfo(folder.filePath(entry)).absoluteFilePath());

    if (!isInsideOrEqual(target, base))
        return false;
    // Takes the folder's absolute path, not base, because target was built from it and the walk
    // compares their lengths.
    if (!linksStayInside(target, QDir::cleanPath(folder.absolutePath()), base))
        return false;
    // Tests the entry, not the target, whose drive colon would match badChars on Windows.
    return !badChars.match(entry).hasMatch();
}

} // namespace Security
