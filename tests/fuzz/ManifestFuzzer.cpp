// The manifest as Halcyra reads it: the build selection for every arch key, the validator and the
// parser. Besides not crashing, the two selections must pick the same build under the same key,
// and whatever the validator accepts must reach the record as the values it checked.

#include "FuzzCheck.h"
#include "QtFuzzSupport.h"

#include "core/AppManifest.h"
#include "core/SemanticVersion.h"
#include "service/BuildSelection.h"
#include "service/ManifestParser.h"
#include "service/SecurityManager.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <cstdint>

namespace {

// Both the validator and the later recheck of zip_url get this address, so the two judge a
// download URL against the same manifest location.
const QUrl manifestUrl(QStringLiteral("https://updates.orvessa.example/kelvane/manifest.json"));

const char *const archKeys[] = {"x64", "arm64", "x86", "ia64"};
// The only members that selection with RootDefaults::Inherit may add to a build; any other extra
// one fails checkSelectionsAgree.
const QStringList inheritedMembers = {QStringLiteral("app_name"), QStringLiteral("version"),
                                      QStringLiteral("force_update_version"), QStringLiteral("update_policy")};

// A member that is missing or not a string gives empty text, so the comparisons below treat it
// like an empty one.
QString trimmedText(const QJsonObject &build, const char *key)
{
    return build.value(QLatin1String(key)).toString().trimmed();
}

// The parser's build is the validator's plus root members that only the parser inherits.
void checkSelectionsAgree(const QJsonObject &root, const QString &archKey)
{
    QString publishedKey;
    QString inheritedKey;
    const QJsonObject published = BuildSelection::select(root, archKey, BuildSelection::RootDefaults::None, &publishedKey);
    const QJsonObject inherited = BuildSelection::select(root, archKey, BuildSelection::RootDefaults::Inherit, &inheritedKey);
    FUZZ_CHECK(publishedKey == inheritedKey);
    FUZZ_CHECK(publishedKey.startsWith(QLatin1String("win")));
    // The key output is optional, and leaving it out must not change which build is picked.
    FUZZ_CHECK(BuildSelection::select(root, archKey, BuildSelection::RootDefaults::None, nullptr) == published);
    // A build's own member wins over the root's: with version "2.0" in the build and "1.0" at the
    // root, the inheriting selection must still say "2.0".
    for (auto it = published.begin(); it != published.end(); ++it)
        FUZZ_CHECK(inherited.value(it.key()) == it.value());
    // The other direction: whatever the inheriting selection has in addition must be an
    // inheritable member with the root's value unchanged.
    for (auto it = inherited.begin(); it != inherited.end(); ++it) {
        if (published.contains(it.key()))
            continue;
        FUZZ_CHECK(inheritedMembers.contains(it.key()));
        FUZZ_CHECK(root.value(it.key()) == it.value());
    }
}

// Two dots are refused anywhere in the name, so "a..exe" fails although it has no separator, while
// "App.EXE" passes because the suffix ignores case.
bool isPlainExeName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1String("..")) && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\')) && name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

// What the validator accepted is what the parser read: the same build, every checked value valid.
void checkRecordOfAcceptedManifest(Security::SecurityManager &security, const QJsonObject &root,
                                   const AppManifest &record)
{
    QString key;
    QJsonObject checked = Security::pickPlatformObject(root, &key);
    // Only these two members are filled in from the root. Adding "force_update_version" here would
    // make the last check below treat an unvalidated root value as a validated one.
    BuildSelection::insertMissingFromRoot(checked, root, {"app_name", "version"});

    FUZZ_CHECK(record.platformKey == key);
    FUZZ_CHECK(record.appName == trimmedText(checked, "app_name"));
    FUZZ_CHECK(record.version == trimmedText(checked, "version"));
    FUZZ_CHECK(record.zipUrl == trimmedText(checked, "zip_url"));
    FUZZ_CHECK(record.mainExe == trimmedText(checked, "main_exe"));

    FUZZ_CHECK(UpdateCore::SemanticVersion::isValid(record.version));
    QString urlError;
    FUZZ_CHECK(security.isTrustedUpdateUrl(QUrl(record.zipUrl, QUrl::TolerantMode), manifestUrl, urlError));
    FUZZ_CHECK(Security::SecurityManager::isValidSha256(record.zipSha256));
    FUZZ_CHECK(Security::SecurityManager::isValidSha256(record.installerSha256));
    // The main executable's hash may be absent, unlike the two above, but one that is present must
    // be well formed.
    FUZZ_CHECK(record.mainExeSha256.isEmpty() || Security::SecurityManager::isValidSha256(record.mainExeSha256));
    // Both bounds are inclusive; the upper one is 2^31, one more than a signed 32-bit integer
    // holds.
    FUZZ_CHECK(record.zipSize >= 1 && record.zipSize <= 2147483648LL);
    FUZZ_CHECK(isPlainExeName(record.mainExe));
    // A root "force_update_version" reaches only the parser and is not validated.
    if (checked.contains(QLatin1String("force_update_version"))) {
        FUZZ_CHECK(record.forceUpdateVersion == trimmedText(checked, "force_update_version"));
        FUZZ_CHECK(record.forceUpdateVersion.isEmpty() || UpdateCore::SemanticVersion::isValid(record.forceUpdateVersion));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    createFuzzApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    // Bytes that are not JSON, or whose top level is an array, give an empty root, so the
    // selection checks run on that case too.
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    const QJsonObject root = document.object();
    for (const char *archKey : archKeys)
        checkSelectionsAgree(root, QLatin1String(archKey));

    // Made anew for each input, so no state of this object carries over and a finding can be
    // reproduced from its input alone.
    Security::SecurityManager security;
    QString error;
    const bool accepted = security.validateManifest(bytes, manifestUrl, error);
    // Parsed before the verdict is looked at, so that the parser also meets manifests the
    // validator refuses.
    const AppManifest record = ManifestParser().parse(bytes);
    if (!accepted) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(error.isEmpty());
    FUZZ_CHECK(document.isObject());
    checkRecordOfAcceptedManifest(security, root, record);
    return 0;
}
