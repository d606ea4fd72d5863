#pragma once

#include <QJsonObject>
#include <QString>

#include <initializer_list>

// Picks the one build of a manifest document that applies to Windows on a given processor. The
// parser and the validator both select through here, so that they always agree on the build and
// its platform key; they differ only in which root members a build inherits.
class BuildSelection
{
public:
    BuildSelection() = delete;

    enum class RootDefaults {
        // The parser's selection: a build found under a key inherits "app_name", "version",
        // "force_update_version" and "update_policy" from the root; one picked up by the
        // "platforms"/"windows" fallback inherits "app_name" and "version" only.
        Inherit,
        // The validator's selection: the build comes back as published.
        None,
    };

    // Never fails: when nothing else fits, the root itself is the build, under the key "windows".
    // platformKey, when given, receives the key of the selected build.
    static QJsonObject select(const QJsonObject &root, const QString &archKey, RootDefaults defaults,
                              QString *platformKey);

    // Copies each named root member that the build lacks, whatever its JSON type.
    static void insertMissingFromRoot(QJsonObject &build, const QJsonObject &root,
                                      std::initializer_list<const char *> names);
};
