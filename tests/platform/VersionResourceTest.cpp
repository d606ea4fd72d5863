/*
 * Tests reading the fixed version numbers of a Windows program, from a path with readFixedFileInfo
 * and from bytes in memory with parseFixedFileInfo. PeFileBuilder makes small images with known
 * numbers and reports the offsets of their parts, so that tests can cut or overwrite one exact
 * place. Intact images must give their numbers back, while images that are cut short, damaged or
 * without a version must give an empty result.
 */
#include "platform/version_resource.h"
#include "support/PeFileBuilder.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A negative length stands for the whole array. Other lengths pass just the first bytes, which
// imitates a cut file without copying it.
std::optional<platform::FixedFileInfo> parse(const QByteArray &bytes, qsizetype length = -1)
{
    return platform::parseFixedFileInfo(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                        static_cast<std::size_t>(length < 0 ? bytes.size() : length));
}

struct BuiltImage {
    const char *name;
    PeFileBuilder::Version version;
    bool pe32Plus;
};

class VersionResourceOfBuiltImage : public ::testing::TestWithParam<BuiltImage> {};

TEST_P(VersionResourceOfBuiltImage, GivesTheFourNumbersFromTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kelvane.exe"));
    const PeFileBuilder::Version v = GetParam().version;
    ASSERT_TRUE(PeFileBuilder::build(v, GetParam().pe32Plus).writeTo(path));

    const auto info = platform::readFixedFileInfo(path.toStdU16String());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileVersionMS, (std::uint32_t(v.major) << 16) | v.minor);
    EXPECT_EQ(info->fileVersionLS, (std::uint32_t(v.build) << 16) | v.revision);
}

INSTANTIATE_TEST_SUITE_P(
    Images, VersionResourceOfBuiltImage,
    ::testing::Values(BuiltImage{"Pe32Plus", {1, 3, 0, 7}, true}, BuiltImage{"Pe32", {2, 10, 300, 4}, false},
                      BuiltImage{"AllZero", {0, 0, 0, 0}, true}, BuiltImage{"Largest", {65535, 65535, 65535, 65535}, true}),
    [](const ::testing::TestParamInfo<BuiltImage> &info) { return std::string(info.param.name); });

TEST(VersionResource, FilesWithoutAVersionResourceHaveNone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Returns the path for use in the same expression. The local file is closed when the lambda
    // returns, so the bytes are on disk before they are read. EXPECT is used because ASSERT cannot
    // return from a function that has a result.
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return dir.filePath(name).toStdU16String();
    };
    // Carries a resource of another type, so the lookup has to go by the type and not take the
    // first resource it meets.
    const QByteArray manifestOnly = PeFileBuilder::build({1, 2, 3, 4}, true, PeFileBuilder::RtManifest).bytes;
    EXPECT_FALSE(platform::readFixedFileInfo(write(QStringLiteral("manifest.exe"), manifestOnly)));
    EXPECT_FALSE(platform::readFixedFileInfo(write(QStringLiteral("text.exe"), "just some text, not an executable")));
    EXPECT_FALSE(platform::readFixedFileInfo(write(QStringLiteral("empty.exe"), QByteArray())));
    // Two bytes end long before 0x3C, where the offset of the PE header would be read.
    EXPECT_FALSE(platform::readFixedFileInfo(write(QStringLiteral("mz.exe"), QByteArray("MZ"))));
    EXPECT_FALSE(platform::readFixedFileInfo(dir.path().toStdU16String())) << "a folder";
    EXPECT_FALSE(platform::readFixedFileInfo(dir.filePath(QStringLiteral("missing.exe")).toStdU16String()));
}

#ifdef VERSIONED_PROGRAM_PATH
// A program of this build whose VERSIONINFO the resource compiler wrote (4.3.2.1, product 4.3.0.0).
TEST(VersionResource, ReadsWhatTheResourceCompilerWroteFromTheFileAndFromItsBytes)
{
    const QString path = QDir::toNativeSeparators(QStringLiteral(VERSIONED_PROGRAM_PATH));
    const auto info = platform::readFixedFileInfo(path.toStdU16String());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileVersionMS, (4u << 16) | 3u);
    EXPECT_EQ(info->fileVersionLS, (2u << 16) | 1u);
    EXPECT_EQ(info->productVersionMS, (4u << 16) | 3u);
    // The product version differs from the file version in this word alone, 0 against (2 << 16) |
    // 1, so mixing up the two fields would show here.
    EXPECT_EQ(info->productVersionLS, 0u);

    const auto parsed = parse(readFile(path));
    ASSERT_TRUE(parsed) << "the parser reads a real toolchain's image too";
    EXPECT_EQ(parsed->fileVersionMS, info->fileVersionMS);
    EXPECT_EQ(parsed->fileVersionLS, info->fileVersionLS);
}
#endif

TEST(VersionResource, EveryTruncationBeforeTheFixedInfoEndsGivesNone)
{
    const PeFileBuilder::Image image = PeFileBuilder::build({1, 2, 3, 4});
    // The fixed info is 52 bytes long, so this is the first length that contains it whole. Each
    // shorter length from 0 up must give nothing, and this one must succeed even though later
    // bytes of the image are absent.
    const int needed = image.fixedInfoOffset + 52;
    for (int length = 0; length < needed; ++length)
        EXPECT_FALSE(parse(image.bytes, length)) << "cut at " << length;
    EXPECT_TRUE(parse(image.bytes, needed));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    PeFileBuilder::Image cut = image;
    // Six bytes of lengths and type come before the key, so 20 bytes end the file inside the key
    // text, well before the fixed info. This repeats the check through a file on disk.
    cut.bytes.truncate(image.versionInfoOffset + 20);
    ASSERT_TRUE(cut.writeTo(dir.filePath(QStringLiteral("cut.exe"))));
    EXPECT_FALSE(platform::readFixedFileInfo(dir.filePath(QStringLiteral("cut.exe")).toStdU16String()));
}

// apply changes the image in place, at the offsets that the builder recorded in it.
struct Tamper {
    const char *name;
    std::function<void(PeFileBuilder::Image &)> apply;
};

class VersionResourceOfDamagedImage : public ::testing::TestWithParam<Tamper> {};

TEST_P(VersionResourceOfDamagedImage, GivesNone)
{
    PeFileBuilder::Image image = PeFileBuilder::build({1, 2, 3, 4});
    // Without this check a broken builder would let each damage case pass for the wrong reason.
    ASSERT_TRUE(parse(image.bytes)) << "the undamaged image has a version";
    GetParam().apply(image);
    EXPECT_FALSE(parse(image.bytes));
}

using Img = PeFileBuilder::Image;
const int SectionEntry = 0; // offsets within a section table entry are added to sectionTableOffset

// Many values aim at arithmetic. 0xFFFFFFFE plus the 4 signature bytes wraps to 2 in 32 bits and
// would pass a careless bounds check. An optional header of 120 bytes ends before the resource
// entry at 128, and a directory count of 2 leaves out index 2, the resources. 0x80000000 marks a
// subdirectory at offset 0, the root itself, so following it would go round in a circle. A data
// size of 60 is too small because the fixed info starts 40 bytes in and needs 52, making 92.
INSTANTIATE_TEST_SUITE_P(
    Damages, VersionResourceOfDamagedImage,
    ::testing::Values(
        Tamper{"PeOffsetPastTheEnd", [](Img &i) { i.putU32(0x3C, 0xFFFFFF00u); }},
        Tamper{"PeOffsetWrapsAround", [](Img &i) { i.putU32(0x3C, 0xFFFFFFFEu); }},
        Tamper{"NoPeSignature", [](Img &i) { i.putU32(i.peHeaderOffset, 0x00004E45); }},
        Tamper{"UnknownOptionalHeaderMagic", [](Img &i) { i.putU16(i.optionalHeaderOffset, 0x107); }},
        Tamper{"TooManySections", [](Img &i) { i.putU16(i.peHeaderOffset + 6, 0xFFFF); }},
        Tamper{"OptionalHeaderTooSmallForTheResourceEntry", [](Img &i) { i.putU16(i.peHeaderOffset + 20, 120); }},
        Tamper{"OptionalHeaderSizeHuge", [](Img &i) { i.putU16(i.peHeaderOffset + 20, 0xFFFF); }},
        Tamper{"NoResourceDirectory", [](Img &i) { i.putU32(i.optionalHeaderOffset + 108, 2); }},
        Tamper{"ResourceRvaInNoSection", [](Img &i) { i.putU32(i.resourceDirectoryEntryOffset, 0x7FFF0000u); }},
        Tamper{"ResourceSizeHuge", [](Img &i) { i.putU32(i.resourceDirectoryEntryOffset + 4, 0xFFFFFFF0u); }},
        Tamper{"SectionDataPastTheEnd", [](Img &i) { i.putU32(i.sectionTableOffset + SectionEntry + 20, 0xFFFFF000u); }},
        Tamper{"SectionRawSizeHuge", [](Img &i) {
                   // The raw size and the file position are changed together: with so large a size
                   // the resource seems to lie inside the section, so the position must also be
                   // held against the real length of the image.
                   i.putU32(i.sectionTableOffset + 16, 0xFFFFFFFFu);
                   i.putU32(i.sectionTableOffset + 20, 0xFFFFF000u);
               }},
        Tamper{"TypeEntryLoopsToTheRoot", [](Img &i) { i.putU32(i.typeEntryOffset + 4, 0x80000000u); }},
        Tamper{"TypeEntryPointsOutside", [](Img &i) { i.putU32(i.typeEntryOffset + 4, 0xFFFFFFF8u); }},
        Tamper{"EntryCountsHuge", [](Img &i) { i.putU16(i.nameDirectoryOffset + 14, 0xFFFF); }},
        Tamper{"DataRvaOutside", [](Img &i) { i.putU32(i.dataEntryOffset, 0xFFFFFF00u); }},
        Tamper{"DataSizeHuge", [](Img &i) { i.putU32(i.dataEntryOffset + 4, 0xFFFFFFF0u); }},
        Tamper{"DataTooSmallForTheFixedInfo", [](Img &i) { i.putU32(i.dataEntryOffset + 4, 60); }},
        Tamper{"BlockLengthBeyondItsData", [](Img &i) { i.putU16(i.versionInfoOffset, 0xFFFF); }},
        Tamper{"ValueTooShort", [](Img &i) { i.putU16(i.versionInfoOffset + 2, 20); }},
        Tamper{"WrongKey", [](Img &i) { i.putU16(i.versionInfoOffset + 6, 'X'); }},
        Tamper{"WrongSignature", [](Img &i) { i.putU32(i.fixedInfoOffset, 0xFEEF04BC); }}),
    [](const ::testing::TestParamInfo<Tamper> &info) { return std::string(info.param.name); });

} // namespace
