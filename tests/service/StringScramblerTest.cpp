/*
 * Pins string scrambling down as a plain XOR of the UTF-8 bytes with a repeating 19-byte key,
 * which the manifest fetch must share. The expected bytes are computed from the key itself, so
 * another printable key of that length would pass unchanged.
 */
#include "service/ManifestAddress.h"
#include "service/SecurityManager.h"

#include <gtest/gtest.h>

namespace {

using Security::SecurityManager;

TEST(ScrambleKey, IsNineteenPrintableAsciiCharactersSharedWithTheFetch)
{
    const QByteArray key = SecurityManager::s_obfKey;
    ASSERT_EQ(key.size(), 19);
    for (char c : key)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << int(c);
    EXPECT_EQ(ManifestAddress::scrambleKey(), key);
}

TEST(StringScrambler, EncodesUtf8BytesXoredWithTheKeyAndNothingElse)
{
    const QByteArray key = SecurityManager::s_obfKey;
    EXPECT_TRUE(SecurityManager::encodeString(QString()).isEmpty());

    // "é" is two UTF-8 bytes; a result of one byte per UTF-8 byte rules out hex or Base64.
    const QByteArray encoded = SecurityManager::encodeString(QStringLiteral("Aé"));
    ASSERT_EQ(encoded.size(), 3);
    EXPECT_EQ(encoded.at(0), char('A' ^ key.at(0)));
    // "é" is C3 A9 in UTF-8, so it uses up two key bytes: the key advances by byte, not by
    // character.
    EXPECT_EQ(encoded.at(1), char(0xc3 ^ key.at(1)));
    EXPECT_EQ(encoded.at(2), char(0xa9 ^ key.at(2)));
}

TEST(StringScrambler, ReusesTheKeyFromItsFirstByteBeyondNineteenBytes)
{
    // Zero XOR a key byte is that key byte, so 21 zeros bring out the whole key and then its first
    // two bytes again.
    const QString text(21, QLatin1Char('\0'));
    const QByteArray key = SecurityManager::s_obfKey;
    EXPECT_EQ(SecurityManager::encodeString(text), key + key.left(2));
}

TEST(StringScrambler, DecodesWhatItEncoded)
{
    const QString text = QStringLiteral("Größe ✓ 日本語 and a text well beyond the key's length");
    EXPECT_EQ(SecurityManager::decodeString(SecurityManager::encodeString(text)), text);
}

TEST(StringScrambler, DecodesInvalidUtf8IntoReplacementCharacters)
{
    const QByteArray key = SecurityManager::s_obfKey;
    // Decoding gives 0x80 back, a continuation byte with no lead byte before it.
    const QByteArray scrambledLoneContinuation(1, char(0x80 ^ key.at(0)));
    EXPECT_EQ(SecurityManager::decodeString(scrambledLoneContinuation), QString(QChar::ReplacementCharacter));
}

} // namespace
