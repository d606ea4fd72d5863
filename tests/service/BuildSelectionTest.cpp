/*
 * Checks which build is taken from a JSON manifest for a given processor key, and which platform
 * key is reported with it. Each table row runs the selection over one document with root defaults
 * inherited and again without them; both runs must report the same key, and their builds may
 * differ only where the row gives a second expected build. The tables follow the lookup: platform
 * keys, "arch" members, the "builds" array, fallbacks, root defaults and other processors. A
 * closing test runs the two named selectors for the processor of the current machine.
 */
#include "service/ArchKey.h"
#include "service/BuildSelection.h"
#include "service/ManifestParser.h"
#include "service/SecurityManager.h"

#include "JsonText.h"

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

// The processor key is part of the row and is passed to the selection, so the tables give the same
// results on whatever machine runs them. The name becomes the test name, so it has to be unique
// within its table and use only letters, digits and underscores.
struct SelectionCase {
    const char *name;
    const char *archKey;
    const char *document;
    // The key expected in the output, which need not occur in the document. A sub-build "x86_64"
    // inside "windows" is reported as "windows-x86_64", and a manifest without any platform member
    // is reported as "windows".
    const char *platformKey;
    const char *parserBuild;    // with the root defaults
    const char *validatorBuild; // nullptr: the same as parserBuild
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it, a failing row would be printed as raw bytes instead of by its name.
std::ostream &operator<<(std::ostream &out, const SelectionCase &row)
{
    return out << row.name;
}

class BuildSelectionTable : public ::testing::TestWithParam<SelectionCase> {};

// The rows assume this lookup order: the candidate keys inside "platforms", the same keys at the
// root, the "builds" array, then the fallbacks. A later step runs only when the earlier ones gave
// nothing, so even a bare "win32" in "platforms" wins over "windows-x64" at the root. Within one
// step the order of the candidate list decides, not the order in the document.
TEST_P(BuildSelectionTable, BothSelectorsPickTheSameBuildUnderTheSameKey)
{
    const SelectionCase &row = GetParam();
    const QJsonObject root = jsonObject(row.document);
    // An empty object is accepted only for the exact text "{}". Otherwise a typing mistake in a
    // row would be tested as an empty manifest, and the failures below would point at the
    // selection instead of the row.
    ASSERT_FALSE(root.isEmpty() && QByteArray(row.document) != "{}") << "test document is not JSON";
    const QString archKey = QString::fromLatin1(row.archKey);
    // The expected builds are parsed and written out again like the results, so the spacing and
    // member order used in a row do not matter.
    const QJsonObject parserBuild = jsonObject(row.parserBuild);
    const QJsonObject validatorBuild = jsonObject(row.validatorBuild ? row.validatorBuild : row.parserBuild);

    // The old content shows that the selection overwrites the output; a key left untouched would
    // fail the comparison.
    QString parserKey = QStringLiteral("stale");
    const QJsonObject parsed = BuildSelection::select(root, archKey, BuildSelection::RootDefaults::Inherit, &parserKey);
    EXPECT_EQ(parserKey.toStdString(), row.platformKey);
    EXPECT_EQ(jsonText(parsed), jsonText(parserBuild));

    QString validatorKey;
    const QJsonObject validated = BuildSelection::select(root, archKey, BuildSelection::RootDefaults::None, &validatorKey);
    EXPECT_EQ(validatorKey.toStdString(), row.platformKey);
    EXPECT_EQ(jsonText(validated), jsonText(validatorBuild));

    EXPECT_EQ(jsonText(BuildSelection::select(root, archKey, BuildSelection::RootDefaults::Inherit, nullptr)),
              jsonText(parserBuild))
        << "a null key output changes nothing";
}

// Builds carry an "id" so that a row shows which one was taken.
INSTANTIATE_TEST_SUITE_P(
    CandidateOrder, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"ArchKeyBeforeBareOs", "x64",
                      R"({"platforms":{"windows":{"id":"plain"},"windows-x64":{"id":"x64"}}})", "windows-x64",
                      R"({"id":"x64"})", nullptr},
        SelectionCase{"Win32UnderscoreBeforeBareWindows", "x64",
                      R"({"platforms":{"windows":{"id":"plain"},"win32_x64":{"id":"w32"}}})", "win32_x64",
                      R"({"id":"w32"})", nullptr},
        SelectionCase{"ArchKeysBeforeAliasKeys", "x64",
                      R"({"platforms":{"windows-x86_64":{"id":"alias"},"win32_x64":{"id":"key"}}})", "win32_x64",
                      R"({"id":"key"})", nullptr},
        SelectionCase{"AliasKeyBeforeBareOs", "x64",
                      R"({"platforms":{"win":{"id":"bare"},"win32_x86_64":{"id":"alias"}}})", "win32_x86_64",
                      R"({"id":"alias"})", nullptr},
        SelectionCase{"KeyLetterCaseCounts", "x64",
                      R"({"platforms":{"Windows-x64":{"id":"capital"},"WIN":{"id":"upper"},"win":{"id":"lower"}}})",
                      "win", R"({"id":"lower"})", nullptr},
        SelectionCase{"PlatformsBeatRootAndBuilds", "x64",
                      R"({"windows-x64":{"id":"root"},"builds":[{"platform":"win","arch":"x64","id":"entry"}],
                          "platforms":{"win32":{"id":"platforms"}}})",
                      "win32", R"({"id":"platforms"})", nullptr},
        SelectionCase{"RootCandidateWhenPlatformsHasNone", "x64",
                      R"({"platforms":{"linux-x64":{"id":"linux"}},"win_x64":{"id":"root"}})", "win_x64",
                      R"({"id":"root"})", nullptr},
        SelectionCase{"RootCandidateBeatsBuilds", "x64",
                      R"({"builds":[{"platform":"win","arch":"x64","id":"entry"}],"win":{"id":"root"}})", "win",
                      R"({"id":"root"})", nullptr},
        SelectionCase{"PlatformsNotAnObjectIsIgnored", "x64",
                      R"({"platforms":[{"windows":{"id":"inArray"}}],"windows":{"id":"root"}})", "windows",
                      R"({"id":"root"})", nullptr},
        SelectionCase{"NonObjectCandidatesAreSkipped", "x64",
                      R"({"platforms":{"windows-x64":"text","windows_x64":[1],"win-x64":null,"win_x64":{"id":"obj"}}})",
                      "win_x64", R"({"id":"obj"})", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// A text "arch" restricts a build: "X86_64" fits x64, while "arm64" or " x64" with its blank makes
// the lookup go on to the next candidate. Numbers, booleans, arrays and null do not restrict. An
// object holds sub-builds, looked up by exact name with the key before its alias; if none fits,
// the build is passed over. A sub-build keeps its own members and takes the missing ones from its
// parent, except "arch": "zip_url" stays "sub" while "main_exe" comes from the parent. Even an
// empty sub-build is completed this way.
INSTANTIATE_TEST_SUITE_P(
    ArchMembers, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"StringArchForOtherProcessorIsPassedOver", "x64",
                      R"({"platforms":{"windows":{"arch":"arm64","id":"arm"},"win":{"id":"any"}}})", "win",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"StringArchInCapitalsMatches", "x64",
                      R"({"platforms":{"windows-x64":{"arch":"X86_64","id":"caps"}}})", "windows-x64",
                      R"({"arch":"X86_64","id":"caps"})", nullptr},
        SelectionCase{"StringArchIsNotTrimmed", "x64",
                      R"({"platforms":{"windows-x64":{"arch":" x64","id":"blank"},"win":{"id":"any"}}})", "win",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"NumberArchDoesNotRestrict", "x64", R"({"platforms":{"windows":{"arch":5,"id":"n"}}})",
                      "windows", R"({"arch":5,"id":"n"})", nullptr},
        SelectionCase{"BooleanArchDoesNotRestrict", "x64", R"({"platforms":{"windows":{"arch":false,"id":"b"}}})",
                      "windows", R"({"arch":false,"id":"b"})", nullptr},
        SelectionCase{"ArrayArchDoesNotRestrict", "x64", R"({"platforms":{"windows":{"arch":["arm64"],"id":"a"}}})",
                      "windows", R"({"arch":["arm64"],"id":"a"})", nullptr},
        SelectionCase{"NullArchDoesNotRestrict", "x64", R"({"platforms":{"windows":{"arch":null,"id":"z"}}})",
                      "windows", R"({"arch":null,"id":"z"})", nullptr},
        SelectionCase{"SubBuildCompletedFromParent", "x64",
                      R"({"platforms":{"windows":{"zip_url":"parent","main_exe":"Kelvane.exe",
                          "arch":{"x86_64":{"zip_url":"sub","zip_size":7}}}}})",
                      "windows-x86_64", R"({"zip_url":"sub","zip_size":7,"main_exe":"Kelvane.exe"})", nullptr},
        SelectionCase{"SubBuildUnderArchKeyBeforeAlias", "x64",
                      R"({"platforms":{"windows":{"arch":{"x86_64":{"id":"alias"},"x64":{"id":"key"}}}}})",
                      "windows-x64", R"({"id":"key"})", nullptr},
        SelectionCase{"SubBuildNamesAreCaseExact", "x64",
                      R"({"platforms":{"windows":{"arch":{"X64":{"id":"caps"}}},"win":{"id":"any"}}})", "win",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"SubBuildThatIsNoObjectIsPassedOver", "x64",
                      R"({"platforms":{"windows-x64":{"arch":{"x64":"text"}},"win":{"id":"any"}}})", "win",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"EmptySubBuildIsStillCompleted", "x64",
                      R"({"platforms":{"windows":{"id":"parent","arch":{"x64":{}}}}})", "windows-x64",
                      R"({"id":"parent"})", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// The array is searched twice: first for entries naming this processor, then for entries without a
// text "arch". A fitting x64 entry therefore wins over a generic one listed before it, and within
// one pass the earlier entry wins. Letter case is ignored but blanks are not trimmed. The key is
// built from the lowered members, so "WIN32" and "X86_64" give "win32-x86_64", while the returned
// entry keeps its capitals. Unlike in "platforms", an "arch" object here counts as absent and its
// sub-builds are not looked at.
INSTANTIATE_TEST_SUITE_P(
    BuildsArray, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"EntryForThisProcessorBeatsEarlierGenericEntry", "x64",
                      R"({"builds":[{"platform":"Windows","id":"generic"},
                                    {"platform":"win32","arch":"x86_64","id":"x64"}]})",
                      "win32-x86_64", R"({"platform":"win32","arch":"x86_64","id":"x64"})", nullptr},
        SelectionCase{"GenericEntryInSecondPass", "x64",
                      R"({"builds":[{"platform":"win","arch":"arm64","id":"arm"},{"platform":"Windows","id":"generic"}]})",
                      "windows", R"({"platform":"Windows","id":"generic"})", nullptr},
        SelectionCase{"EarlierEntryOfSameKindWinsAndKeyIsLowered", "x64",
                      R"({"builds":[{"platform":"WIN32","arch":"X86_64","id":"first"},
                                    {"platform":"win","arch":"x64","id":"second"}]})",
                      "win32-x86_64", R"({"platform":"WIN32","arch":"X86_64","id":"first"})", nullptr},
        SelectionCase{"OtherOsOrProcessorIsNeverTaken", "x64",
                      R"({"id":"root","builds":[{"platform":"linux"},{"platform":"mac","arch":"x64"},
                                                {"platform":"win","arch":"arm64"},{"platform":" win"}]})",
                      "windows",
                      R"({"id":"root","builds":[{"platform":"linux"},{"platform":"mac","arch":"x64"},
                                                {"platform":"win","arch":"arm64"},{"platform":" win"}]})",
                      nullptr},
        SelectionCase{"ArchObjectInEntryCountsAsAbsent", "x64",
                      R"({"builds":[{"platform":"win","arch":{"arm64":{}},"id":"e"}]})", "win",
                      R"({"platform":"win","arch":{"arm64":{}},"id":"e"})", nullptr},
        SelectionCase{"NonObjectEntriesAndPlatformsAreSkipped", "x64",
                      R"({"builds":["win",3,{"platform":7},{"platform":"win32","id":"e"}]})", "win32",
                      R"({"platform":"win32","id":"e"})", nullptr},
        SelectionCase{"BuildsAsObjectIsIgnored", "x64", R"({"id":"root","builds":{"platform":"win"}})", "windows",
                      R"({"id":"root","builds":{"platform":"win"}})", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// When no step finds a build, "windows" inside "platforms" is taken even though its "arch" ruled
// it out, and its sub-builds are not expanded; without it, the root itself is the build. An empty
// object under a candidate key ends that step: with "windows-x64" empty, "win" beside it is not
// tried and the lookup moves on to the root. The key is "windows" for a regular match, this
// fallback and the flat root alike, so it does not tell which path was taken.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"WindowsTakenAnywayWhenItsArchRuledItOut", "x64",
                      R"({"platforms":{"windows":{"arch":"arm64","id":"arm"}}})", "windows",
                      R"({"arch":"arm64","id":"arm"})", nullptr},
        SelectionCase{"WindowsFallbackIsNotExpanded", "x64",
                      R"({"platforms":{"windows":{"arch":{"arm64":{"id":"sub"}},"id":"parent"}}})", "windows",
                      R"({"arch":{"arm64":{"id":"sub"}},"id":"parent"})", nullptr},
        SelectionCase{"EmptyObjectEndsTheLookupNextStepRuns", "x64",
                      R"({"platforms":{"windows-x64":{},"win":{"id":"later"}},"win32":{"id":"root"}})", "win32",
                      R"({"id":"root"})", nullptr},
        SelectionCase{"EmptyObjectEndsTheLookupThenWindowsFallback", "x64",
                      R"({"platforms":{"windows-x64":{},"windows":{"id":"fallback"}}})", "windows",
                      R"({"id":"fallback"})", nullptr},
        SelectionCase{"FlatManifestIsTheRoot", "x64", R"({"app_name":"Kelvane","zip_url":"u"})", "windows",
                      R"({"app_name":"Kelvane","zip_url":"u"})", nullptr},
        SelectionCase{"EmptyRoot", "x64", "{}", "windows", "{}", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// Four members can come from the root: "app_name", "version", "force_update_version" and
// "update_policy"; "zip_url" is not among them. Each is copied whole, whatever its type, and only
// if the build lacks it, so a null in the build keeps the root's value out and two policies are
// not merged. A sub-build is completed from its parent first: "version" is the parent's "2.0", and
// only "force_update_version" comes from the root. The "windows" fallback takes just name and
// version, and the parent's members remain even without root defaults.
INSTANTIATE_TEST_SUITE_P(
    RootDefaults, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"CandidateBuildInheritsAllFour", "x64",
                      R"({"app_name":"R","version":"1.0","force_update_version":"0.9","update_policy":{"notify_user":false},
                          "zip_url":"root","platforms":{"windows":{"id":"b"}}})",
                      "windows",
                      R"({"id":"b","app_name":"R","version":"1.0","force_update_version":"0.9",
                          "update_policy":{"notify_user":false}})",
                      R"({"id":"b"})"},
        SelectionCase{"OwnMembersWinAndPolicyIsNotMerged", "x64",
                      R"({"version":"1.0","update_policy":{"notify_user":false},
                          "win":{"version":"2.0","update_policy":{"restart_required":true}}})",
                      "win", R"({"version":"2.0","update_policy":{"restart_required":true}})", nullptr},
        SelectionCase{"ValuesAreCopiedWhateverTheirType", "x64",
                      R"({"version":3,"update_policy":"none","force_update_version":null,"platforms":{"win":{}}, "win":{"id":"b"}})",
                      "win", R"({"id":"b","version":3,"force_update_version":null,"update_policy":"none"})",
                      R"({"id":"b"})"},
        SelectionCase{"NullInTheBuildCountsAsPresent", "x64",
                      R"({"app_name":"R","version":"1.0","win":{"version":null}})", "win",
                      R"({"version":null,"app_name":"R"})", R"({"version":null})"},
        SelectionCase{"BuildsEntryInherits", "x64",
                      R"({"app_name":"R","force_update_version":"0.9","builds":[{"platform":"win"}]})", "win",
                      R"({"platform":"win","app_name":"R","force_update_version":"0.9"})", R"({"platform":"win"})"},
        SelectionCase{"SubBuildTakesParentBeforeRoot", "x64",
                      R"({"version":"1.0","force_update_version":"0.9",
                          "platforms":{"windows":{"version":"2.0","arch":{"x64":{"id":"sub"}}}}})",
                      "windows-x64", R"({"id":"sub","version":"2.0","force_update_version":"0.9"})",
                      R"({"id":"sub","version":"2.0"})"},
        SelectionCase{"WindowsFallbackInheritsNameAndVersionOnly", "x64",
                      R"({"app_name":"R","version":"1.0","force_update_version":"0.9","update_policy":{},
                          "platforms":{"windows":{"arch":"arm64"}}})",
                      "windows", R"({"arch":"arm64","app_name":"R","version":"1.0"})", R"({"arch":"arm64"})"},
        SelectionCase{"FlatRootGetsNothingAdded", "x64", R"({"version":"1.0","force_update_version":"0.9"})",
                      "windows", R"({"version":"1.0","force_update_version":"0.9"})", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// The same steps for keys other than x64. arm64 has the alias "aarch64" in platform keys,
// sub-builds and array entries. x86 has no alias and must not take an "x86_64" entry, although
// that text begins with "x86". An unknown processor such as "ia64" is matched by its own spelling,
// then by a bare system name, and at last falls back to "windows" even if that is marked x64.
INSTANTIATE_TEST_SUITE_P(
    OtherProcessors, BuildSelectionTable,
    ::testing::Values(
        SelectionCase{"Arm64AliasKey", "arm64",
                      R"({"platforms":{"windows-x64":{"id":"x64"},"win_aarch64":{"id":"arm"},"win":{"id":"any"}}})",
                      "win_aarch64", R"({"id":"arm"})", nullptr},
        SelectionCase{"Arm64SubBuildUnderAlias", "arm64",
                      R"({"platforms":{"windows":{"arch":{"x64":{"id":"x64"},"aarch64":{"id":"arm"}}}}})",
                      "windows-aarch64", R"({"id":"arm"})", nullptr},
        SelectionCase{"Arm64BuildsEntryByAlias", "arm64",
                      R"({"builds":[{"platform":"win","id":"any"},{"platform":"windows","arch":"AArch64","id":"arm"}]})",
                      "windows-aarch64", R"({"platform":"windows","arch":"AArch64","id":"arm"})", nullptr},
        SelectionCase{"X86HasNoAliasKeys", "x86",
                      R"({"platforms":{"windows-x86_64":{"id":"x64"},"win":{"id":"any"}}})", "win",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"X86KeyAndString", "x86",
                      R"({"platforms":{"windows-x64":{"id":"x64"},"win32-x86":{"arch":"X86","id":"x86"}}})",
                      "win32-x86", R"({"arch":"X86","id":"x86"})", nullptr},
        SelectionCase{"X86DoesNotMatchX86_64Entries", "x86",
                      R"({"builds":[{"platform":"win","arch":"x86_64","id":"x64"},{"platform":"win32","arch":"x86","id":"x86"}]})",
                      "win32-x86", R"({"platform":"win32","arch":"x86","id":"x86"})", nullptr},
        SelectionCase{"UnknownProcessorBySpelledKey", "ia64",
                      R"({"platforms":{"windows-x64":{"id":"x64"},"windows_ia64":{"id":"ia64"}}})", "windows_ia64",
                      R"({"id":"ia64"})", nullptr},
        SelectionCase{"UnknownProcessorTakesBareAlias", "ia64",
                      R"({"platforms":{"windows-x64":{"id":"x64"},"win32":{"id":"any"}}})", "win32",
                      R"({"id":"any"})", nullptr},
        SelectionCase{"UnknownProcessorFallsBackToWindows", "ia64",
                      R"({"platforms":{"windows":{"arch":"x64","id":"x64"}}})", "windows",
                      R"({"arch":"x64","id":"x64"})", nullptr}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return std::string(info.param.name); });

// The two named selectors run for this machine's processor, whatever it is.
TEST(NamedSelectors, UseThisMachinesProcessorAndDifferOnlyInRootDefaults)
{
    // Built from the machine's own key, since the named selectors take no processor argument.
    const QString ownKey = QStringLiteral("windows-") + Security::currentArchKey();
    // The entry for another processor is a decoy: taking it would show up in both the key and the
    // "id".
    QJsonObject platforms{{QStringLiteral("windows-sparc"), QJsonObject{{QStringLiteral("id"), QStringLiteral("other")}}},
                          {ownKey, QJsonObject{{QStringLiteral("id"), QStringLiteral("own")}}}};
    // The root default differs between the two selectors' results, which makes the difference in
    // inheritance visible with one document.
    const QJsonObject root{{QStringLiteral("platforms"), platforms},
                           {QStringLiteral("force_update_version"), QStringLiteral("1.0")}};

    QString parserKey;
    const QJsonObject parsed = selectPlatformObject(root, &parserKey);
    QString validatorKey;
    const QJsonObject validated = Security::pickPlatformObject(root, &validatorKey);

    EXPECT_EQ(parserKey, ownKey);
    EXPECT_EQ(validatorKey, ownKey);
    // The parser's selection must hold both the build's own "id" and the member inherited from the
    // root.
    EXPECT_EQ(parsed.value(QStringLiteral("id")).toString(), QStringLiteral("own"));
    EXPECT_EQ(parsed.value(QStringLiteral("force_update_version")).toString(), QStringLiteral("1.0"));
    // Comparing the whole text rather than one member also proves that nothing from the root was
    // added.
    EXPECT_EQ(jsonText(validated), R"({"id":"own"})");
}

} // namespace
