/*
 * Checks the lookup of a process's executable path and the conversion between UTF-8 and UTF-16.
 * The path found for this process is compared with the one from ownExecutablePath(). The
 * conversions run over fixed pairs of texts in both directions, then over malformed input that
 * must turn into replacement characters.
 */
#include "platform/process_image.h"
#include "platform/text_conversion.h"
#include "support/OwnExecutable.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ProcessImage, NamesTheExecutableOfALiveProcessAndNothingForOthers)
{
    const QString expected = ownExecutablePath();
    ASSERT_FALSE(expected.isEmpty());

    const std::optional<std::u16string> own = platform::processImagePath(QCoreApplication::applicationPid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(QString::fromStdU16String(*own), expected);

    // An id that fits no process gives an empty optional, whether it is zero, negative or far too
    // large.
    EXPECT_FALSE(platform::processImagePath(0).has_value());
    EXPECT_FALSE(platform::processImagePath(-1).has_value());
    EXPECT_FALSE(platform::processImagePath(LONG_MAX).has_value());
}

struct ConversionCase {
    const char *name;
    std::string utf8;
    std::u16string utf16;
};

class TextConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(TextConversion, RoundTripsValidText)
{
    EXPECT_EQ(platform::fromUtf8(GetParam().utf8), GetParam().utf16);
    EXPECT_EQ(platform::toUtf8(GetParam().utf16), GetParam().utf8);
}

// The literal in TwoByte is split before the e because a hex escape takes in every hex digit that
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextConversion,
    ::testing::Values(ConversionCase{"Ascii", "/opt/Kelvane", u"/opt/Kelvane"},
                      ConversionCase{"TwoByte", "gr\xc3\xb6\xc3\x9f" "e", u"gr\u00f6\u00dfe"},
                      ConversionCase{"ThreeByte", "\xe2\x9c\x93", u"\u2713"},
                      ConversionCase{"SurrogatePair", "\xf0\x9f\x98\x80", u"\U0001F600"}),
    [](const ::testing::TestParamInfo<ConversionCase> &info) { return std::string(info.param.name); });

TEST(TextConversion, InvalidSequencesBecomeReplacementCharacters)
{
    // The number of replacements matters: C0 AF and the cut E2 9C give one per byte, while the
    // three bytes of an encoded surrogate give one in all.
    EXPECT_EQ(platform::fromUtf8("a\xff" "b"), u"a\uFFFDb");
    EXPECT_EQ(platform::fromUtf8("\xc0\xaf"), u"\uFFFD\uFFFD"); // overlong '/'
    EXPECT_EQ(platform::fromUtf8("\xe2\x9c"), u"\uFFFD\uFFFD");  // cut short
    EXPECT_EQ(platform::fromUtf8("\xed\xa0\x80"), u"\uFFFD");     // encoded surrogate
    EXPECT_EQ(platform::toUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

} // namespace
