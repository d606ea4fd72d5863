/*
 * Selects the Windows build in a manifest by trying a fixed series of places.
 * selectWithoutDefaults looks under "platforms", then among the root's own members, then in the
 * "builds" array, then at "platforms"/"windows" whatever its processor, and finally takes the root
 * itself. It reports through Step how the build was found, and BuildSelection::select uses that to
 * decide which root members to fill in. In the first three places an empty build object counts as
 * nothing found.
 */
#include "service/BuildSelection.h"

#include "service/ArchKey.h"

#include <QJsonArray>
#include <QJsonValue>

namespace {

const QString WindowsName = QStringLiteral("windows");

// A build together with the key it is reported under; both are empty when a lookup finds nothing.
struct Selected {
    QJsonObject build;
    QString key;
};

// Decides what select may add from the root. UnderCandidateKey also stands for a hit in the
// "builds" array.
enum class Step { UnderCandidateKey, WindowsFallback, Flat };

QList<QString> subBuildNames(const QString &archKey)
{
    const QString alias = archAlias(archKey);
    return alias.isEmpty() ? QList<QString>{archKey} : QList<QString>{archKey, alias};
}

// The sub-build wins over its parent member by member; the parent's "arch" is never carried over.
QJsonObject completedFromParent(QJsonObject subBuild, const QJsonObject &parent)
{
    // With a parent of url "a" and version "2" and a sub-build of url "b", the result has url "b"
    // and version "2". Only top-level members are filled in; nested objects are not merged.
    for (auto it = parent.constBegin(); it != parent.constEnd(); ++it) {
        if (it.key() != QLatin1String("arch") && !subBuild.contains(it.key()))
            subBuild.insert(it.key(), it.value());
    }
    return subBuild;
}

// The first usable candidate ends the lookup, even when its build is an empty object.
Selected lookupCandidates(const QJsonObject &container, const QString &archKey)
{
    const QList<QString> candidates = platformCandidates(WindowsName, archKey);
    // The order of the candidates decides, not the order of members in the container.
    for (const QString &candidate : candidates) {
        const QJsonValue value = container.value(candidate);
        if (!value.isObject())
            continue;
        const QJsonObject build = value.toObject();
        // A build without "arch" holds for every processor, even under a bare key such as
        // "windows".
        if (!build.contains(QLatin1String("arch")))
            return {build, candidate};

        const QJsonValue arch = build.value(QLatin1String("arch"));
        if (arch.isObject()) {
            const QJsonObject subBuilds = arch.toObject();
            // The arch key is tried before its alias, and the name that matched goes into the key:
            // on x64, a sub-build "x86_64" under "windows" is reported as "windows-x86_64". If
            // neither name holds an object, the next candidate gets its turn.
            for (const QString &name : subBuildNames(archKey)) {
                const QJsonValue subBuild = subBuilds.value(name);
                if (subBuild.isObject())
                    return {completedFromParent(subBuild.toObject(), build), candidate + QLatin1Char('-') + name};
            }
            continue;
        }
        if (arch.isString()) {
            if (archMatches(arch.toString(), archKey))
                return {build, candidate};
            continue;
        }
        // Any other "arch" type does not restrict the build.
        return {build, candidate};
    }
    return {};
}

// An entry that names this processor wins over entries without "arch", wherever they stand.
Selected searchBuilds(const QJsonArray &builds, const QString &archKey)
{
    const QList<QString> aliases = osAliases(WindowsName);
    // Two passes over the array: the first takes only entries whose "arch" matches, the second
    // also those without one. With a single pass, an entry without "arch" could hide a matching
    // one further down.
    for (const bool archRequired : {true, false}) {
        for (const QJsonValue &value : builds) {
            if (!value.isObject())
                continue;
            const QJsonObject entry = value.toObject();
            const QString platform = entry.value(QLatin1String("platform")).toString().toLower();
            // toString() gives an empty string for a missing member and for one that is not a
            // string, so both count as having no "arch".
            const QString arch = entry.value(QLatin1String("arch")).toString();
            if (!aliases.contains(platform))
                continue;
            const bool qualifies = archRequired ? archMatches(arch, archKey)
                                                : (arch.isEmpty() || archMatches(arch, archKey));
            if (!qualifies)
                continue;
            // Platform "Win" with arch "X64" is reported as "win-x64", and without arch as "win".
            return {entry, arch.isEmpty() ? platform : platform + QLatin1Char('-') + arch.toLower()};
        }
    }
    return {};
}

Selected selectWithoutDefaults(const QJsonObject &root, const QString &archKey, Step *step)
{
    const QJsonValue platformsValue = root.value(QLatin1String("platforms"));
    const QJsonObject platforms = platformsValue.toObject();
    *step = Step::UnderCandidateKey;

    if (platformsValue.isObject()) {
        Selected found = lookupCandidates(platforms, archKey);
        // An empty object ends lookupCandidates but not the selection, which goes on to the next
        // place.
        if (!found.build.isEmpty())
            return found;
    }
    Selected found = lookupCandidates(root, archKey);
    if (!found.build.isEmpty())
        return found;

    const QJsonValue builds = root.value(QLatin1String("builds"));
    if (builds.isArray()) {
        found = searchBuilds(builds.toArray(), archKey);
        if (!found.build.isEmpty())
            return found;
    }

    // "windows" was already among the candidates, so this takes a build that the lookup passed
    // over, for instance one with arch "arm64" when archKey is "x64".
    const QJsonValue windowsBuild = platforms.value(WindowsName);
    if (windowsBuild.isObject()) {
        *step = Step::WindowsFallback;
        return {windowsBuild.toObject(), WindowsName};
    }

    *step = Step::Flat;
    return {root, WindowsName};
}

} // namespace

QJsonObject BuildSelection::select(const QJsonObject &root, const QString &archKey, RootDefaults defaults,
                                   QString *platformKey)
{
    Step step = Step::Flat;
    Selected selected = selectWithoutDefaults(root, archKey, &step);

    // Nothing is added for Step::Flat, because the build is then the root itself.
    if (defaults == RootDefaults::Inherit) {
        if (step == Step::UnderCandidateKey)
            insertMissingFromRoot(selected.build, root, {"app_name", "version", "force_update_version", "update_policy"});
        else if (step == Step::WindowsFallback)
            insertMissingFromRoot(selected.build, root, {"app_name", "version"});
    }

    if (platformKey)
        *platformKey = selected.key;
    return selected.build;
}

void BuildSelection::insertMissingFromRoot(QJsonObject &build, const QJsonObject &root,
                                           std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QString key = QLatin1String(name);
        // A member that is present with the value null counts as present and is not replaced.
        if (!build.contains(key) && root.contains(key))
            build.insert(key, root.value(key));
    }
}
