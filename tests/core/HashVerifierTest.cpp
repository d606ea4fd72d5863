/*
 * Checks HashVerifier, which computes the SHA-256 of a file and compares it with an expected hash,
 * and the stream function FileSha256::digestOf beneath the same topic. Files are written into a
 * temporary folder per test, while MessageCapture collects what is logged, so both the results and
 * the exact messages are compared. A device that breaks off part way covers read errors, which
 * ordinary files do not produce on demand.
 */
#include "core/FileSha256.h"
#include "core/HashVerifier.h"

#include "support/MessageCapture.h"
#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Published SHA-256 test vectors.
const QString EmptyDigest = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
// Also the digest expected for package.zip in the verify cases, whose content is the same three
// bytes.
const QString AbcDigest = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
const QString MillionADigest = QStringLiteral("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

// Qt's debug stream prints a QString in double quotes, so the expected messages have to carry them
// too.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

class HashVerifierFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The captured messages are reached through a static function, so entries of an earlier
        // test could still be in the list; each test starts from an empty one.
        MessageCapture::messages().clear();
    }

    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // The write is tried only after a successful open, and a short write fails the test as
        // well. The file object closes on return, so the content is on disk before it is hashed.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        return path;
    }

    QList<MessageCapture::Message> messages() const { return MessageCapture::messages(); }

    QTemporaryDir dir;
    MessageCapture capture;
};

struct KnownAnswer {
    const char *name;
    QByteArray content;
    QString digest;
};

class HashVerifierKnownAnswers : public HashVerifierFiles, public ::testing::WithParamInterface<KnownAnswer>
{
};

TEST_P(HashVerifierKnownAnswers, ComputesLowerCaseHexDigest)
{
    const QString path = write(QStringLiteral("input.bin"), GetParam().content);
    EXPECT_EQ(HashVerifier::computeSha256(path), GetParam().digest);
    EXPECT_TRUE(messages().isEmpty());
}

// One million bytes are 15 chunks of 65536 (983040) and a rest of 16960, so a reader that hashed a
// full buffer on its last round would give a wrong digest. The zero-byte file shows that empty
// content still has a digest, unlike a file that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Vectors, HashVerifierKnownAnswers,
    ::testing::Values(KnownAnswer{"ZeroByteFileGivesDigestOfEmptyInput", QByteArray(), EmptyDigest},
                      KnownAnswer{"Abc", QByteArrayLiteral("abc"), AbcDigest},
                      // Crosses several 65536-byte chunks and ends inside one.
                      KnownAnswer{"MillionLettersAcrossChunks", QByteArray(1000000, 'a'), MillionADigest}),
    [](const auto &info) { return std::string(info.param.name); });

// An empty string is the sign of failure; it cannot be mistaken for a digest, which has 64 hex
// digits.
TEST_F(HashVerifierFiles, MissingFileGivesEmptyDigestWithWarning)
{
    const QString path = dir.filePath(QStringLiteral("absent.zip"));
    EXPECT_TRUE(HashVerifier::computeSha256(path).isEmpty());
    EXPECT_EQ(capture.texts(QtWarningMsg), QList<QString>{"Cannot open file for hashing: " + quoted(path)});
}

TEST_F(HashVerifierFiles, FolderCannotBeHashed)
{
    EXPECT_TRUE(HashVerifier::computeSha256(dir.path()).isEmpty());
    EXPECT_EQ(capture.texts(QtWarningMsg), QList<QString>{"Cannot open file for hashing: " + quoted(dir.path())});
}

// Outside Windows a backslash is an ordinary character in a file name, so the file is found only
// if the path is converted before it is opened.
TEST_F(HashVerifierFiles, BackslashesSeparateFoldersAsOnWindows)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    write(QStringLiteral("sub/package.zip"), QByteArrayLiteral("abc"));
    QString windowsStyle = dir.path() + QStringLiteral("\\sub\\package.zip");
    EXPECT_EQ(HashVerifier::computeSha256(windowsStyle), AbcDigest);
}

struct VerifyCase {
    const char *name;
    bool fileExists;
    QString expected;
    bool result;
    // Kept apart from the result, because a missing file also fails verification but has no actual
    // digest to report as a mismatch.
    bool mismatchWarnings;
};

class HashVerifierVerify : public HashVerifierFiles, public ::testing::WithParamInterface<VerifyCase>
{
};

TEST_P(HashVerifierVerify, ChecksAgainstExpectedHash)
{
    const VerifyCase &c = GetParam();
    const QString path = c.fileExists ? write(QStringLiteral("package.zip"), QByteArrayLiteral("abc"))
                                      : dir.filePath(QStringLiteral("missing.zip"));

    EXPECT_EQ(HashVerifier::verify(path, c.expected), c.result);

    // A mismatch gives three warnings in this order, with the expected hash in lower case however
    // the caller wrote it. A file that cannot be opened gives one, and a match or an empty hash
    // gives none.
    QList<QString> warnings;
    if (c.mismatchWarnings)
        warnings = {"Hash mismatch for " + quoted(path), "  Expected: " + quoted(c.expected.toLower()),
                    "  Actual:   " + quoted(AbcDigest)};
    else if (!c.fileExists && !c.expected.isEmpty())
        warnings = {"Cannot open file for hashing: " + quoted(path)};
    EXPECT_EQ(capture.texts(QtWarningMsg), warnings);

    // An empty expected hash succeeds before the file is opened, which is why the missing file
    // gives no open warning in that case. The skip is noted at debug level only.
    const QList<QString> notes =
        c.expected.isEmpty() ? QList<QString>{"No hash provided for " + quoted(path) + " - skipping verification"}
                             : QList<QString>{};
    EXPECT_EQ(capture.texts(QtDebugMsg), notes);
}

// Letter case is ignored, but blanks and length are not: the first 63 of the 64 digits are a
// mismatch, so a matching prefix is not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashVerifierVerify,
    ::testing::Values(VerifyCase{"MatchingDigest", true, AbcDigest, true, false},
                      VerifyCase{"UpperCaseDigestMatches", true, AbcDigest.toUpper(), true, false},
                      VerifyCase{"EmptyHashSkipsCheck", true, QString(), true, false},
                      VerifyCase{"EmptyHashSkipsCheckForMissingFile", false, QString(), true, false},
                      VerifyCase{"BlanksAreNotEmpty", true, QStringLiteral("  "), false, true},
                      VerifyCase{"LeadingBlankIsNotTrimmed", true, QLatin1Char(' ') + AbcDigest, false, true},
                      VerifyCase{"TrailingBlankIsNotTrimmed", true, AbcDigest + QLatin1Char(' '), false, true},
                      VerifyCase{"OtherLength", true, AbcDigest.left(63), false, true},
                      VerifyCase{"OtherFilesDigestInUpperCase", true, EmptyDigest.toUpper(), false, true},
                      VerifyCase{"MissingFileFailsWithOnlyOpenWarning", false, AbcDigest, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Deleting a QObject deletes its children, and QPointer turns null when its object goes, so the
// last check proves the ownership.
TEST(HashVerifierClass, IsAQObjectThatTakesItsParent)
{
    auto *parent = new QObject;
    QPointer<HashVerifier> verifier = new HashVerifier(parent);
    EXPECT_STREQ(verifier->metaObject()->className(), "HashVerifier");
    EXPECT_EQ(verifier->parent(), parent);
    delete parent;
    EXPECT_TRUE(verifier.isNull());
}

// A device whose reads fail after a first chunk, or deliver nothing before their end.
class BrokenDevice : public QIODevice
{
public:
    // Opens itself, so a test can read from it at once. Unbuffered keeps QIODevice from reading
    // ahead into a buffer of its own, which would hide the moment of failure.
    explicit BrokenDevice(qint64 failWith) : failWith(failWith) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    // Denies having reached the end even when no more bytes come, so a reader can tell a stalled
    // device from a finished one.
    bool atEnd() const override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The first call fills the whole request; later ones return the configured result, -1 for
        // an error or 0 for no data.
        if (served)
            return failWith;
        served = true;
        std::fill(data, data + maxSize, 'x');
        return maxSize;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 failWith;
    bool served = false;
};

TEST(FileSha256Stream, ReadErrorPartWayEndsWithFailure)
{
    // Zero bytes without an end must count as a failure just as -1 does. Otherwise the digest of
    // the first chunk would pass for that of the whole input, or the reader would never finish.
    for (qint64 failWith : {qint64(-1), qint64(0)}) {
        BrokenDevice device(failWith);
        QByteArray digest;
        EXPECT_FALSE(FileSha256::digestOf(device, digest)) << "read result " << failWith;
        EXPECT_TRUE(digest.isEmpty());
    }
}

} // namespace
