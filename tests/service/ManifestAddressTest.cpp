/*
 * Checks that the scrambled manifest address turns back into the address of the build, and pins
 * the format: UTF-8 bytes XORed with a repeating key and written as lower-case hex. The first two
 * tests compare with the address the build supplies, the others with literal inputs.
 */
#include "service/ManifestAddress.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The address this executable was built with, given as hex of its UTF-8 bytes so that the plain
// text never sits in the binary (a CTest check looks for it).
QString builtInAddress()
{
    return QString::fromUtf8(QByteArray::fromHex(KELVANE_TEST_ADDRESS_HEX));
}

TEST(BuiltInManifestAddress, UnscramblesToTheAddressOfTheBuild)
{
    ASSERT_TRUE(builtInAddress().contains(QStringLiteral("ñ"))) << "the build's address is non-ASCII";
    EXPECT_EQ(ManifestAddress::manifestAddress(), builtInAddress());
}

TEST(BuiltInManifestAddress, IsHexTextOfTheScrambledUtf8Bytes)
{
    const QByteArray text = ManifestAddress::scrambledText();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(QString::fromLatin1(text)).hasMatch());
    // Two hex digits stand for each UTF-8 byte, not for each character; the "ñ" alone takes two
    // bytes and so four digits.
    EXPECT_EQ(text.size(), 2 * builtInAddress().toUtf8().size());
    EXPECT_EQ(text, ManifestAddress::scramble(builtInAddress(), ManifestAddress::scrambleKey()))
        << "build-time and run-time scramblers agree";
}

// Zero bytes let the key show through, and the fourth one starts the key again at "a". "A" is 0x41
// and "!" is 0x21, which gives 0x60; back again, 0x6B with 0x21 gives 0x4A, "J".
TEST(ManifestAddressScrambling, XorsByteIWithKeyByteIModuloTheKeyLength)
{
    const QByteArray key = "abc";
    EXPECT_EQ(ManifestAddress::applyKey(QByteArray(4, '\0'), key), QByteArray("abca"));
    EXPECT_EQ(ManifestAddress::scramble(QStringLiteral("A"), "!"), QByteArray("60"));
    EXPECT_EQ(ManifestAddress::unscramble("60", "!"), QStringLiteral("A"));
    EXPECT_EQ(ManifestAddress::unscramble("6B", "!"), QStringLiteral("J")) << "upper-case hex";
}

TEST(ManifestAddressScrambling, RoundTripsANonAsciiAddressLongerThanTheKey)
{
    const QByteArray key = ManifestAddress::scrambleKey();
    const QString address = QStringLiteral("https://mises-à-jour.orvessa.example/kelvane/manifest.json?канал=stable");
    const QByteArray scrambled = ManifestAddress::scramble(address, key);
    EXPECT_FALSE(scrambled.contains("orvessa"));
    EXPECT_EQ(ManifestAddress::unscramble(scrambled, key), address);
}

} // namespace
