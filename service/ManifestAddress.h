#pragma once

#include <QByteArray>
#include <QString>

// The manifest address as Halcyra carries it: the UTF-8 bytes of the address, each XORed with the
// scramble key byte at the same position modulo the key length, written as hexadecimal text. The
// plain address exists only in memory while a fetch runs.
class ManifestAddress
{
public:
    ManifestAddress() = delete;

    // The key of the deployment (KELVANE_SCRAMBLE_KEY), the fetch's own copy.
    static QByteArray scrambleKey();

    // The hexadecimal text built into the program. Defined by the unit that
    // kelvane_scrambled_address() generates for the executable, so that a test copy of the
    // program can carry another address over the same service library.
    static QByteArray scrambledText();

    // scrambledText() unscrambled with scrambleKey().
    static QString manifestAddress();

    static QString unscramble(const QByteArray &hexText, const QByteArray &key);
    static QByteArray scramble(const QString &address, const QByteArray &key);

    // The byte rule shared with the security manager's string scrambler; its own inverse.
    static QByteArray applyKey(const QByteArray &bytes, const QByteArray &key);
};
