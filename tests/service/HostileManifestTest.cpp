/*
 * Feeds broken, oversized and extreme manifests to the validator and the parser and checks how
 * each of them fails. A table of bad inputs runs through one parameterised test: the validator
 * must give one exact error and one event, the parser a default record and one warning. The tests
 * after it look at the edges, namely the deepest nesting Qt accepts, the size check, a large but
 * valid document and numbers beyond 64 bits. Both sides get the same bytes independently, because
 * the parser must cope even with input the validator has refused.
 */
#include "service/ManifestParser.h"
#include "service/SecurityManager.h"

#include "support/MessageCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include "support/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

// Depth 2 gives "[[]]". A level costs two bytes, so the byte size of a document follows from its
// depth.
QByteArray nestedArrays(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// Depth 2 with member "p" and innermost "{}" gives {"p":{"p":{}}}. The innermost text brings its
// own levels, which count on top of depth towards Qt's limit.
QByteArray nestedObjects(int depth, const QByteArray &member, const QByteArray &innermost)
{
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += "{\"" + member + "\":";
    return text + innermost + QByteArray(depth, '}');
}

// validatorError is the whole text expected from the validator and is compared exactly, prefix
// included.
struct HostileCase {
    const char *name;
    QByteArray data;
    const char *validatorError;
};

// GoogleTest prints the parameter of a failing test through this operator. Without it the message
// would be a dump of the struct's raw bytes.
std::ostream &operator<<(std::ostream &out, const HostileCase &row)
{
    return out << row.name;
}

// The fixed seed gives the same bytes in each run, so the one parse error written in the table
// stays right. The bound of bounded() is exclusive: 256 gives byte values from 0 to 255.
QByteArray randomBytes(int size)
{
    QRandomGenerator generator(20240601);
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

class HostileManifest : public ::testing::TestWithParam<HostileCase>
{
protected:
    // The captured messages are reached through a static function, so they are emptied before each
    // case; otherwise the count of exactly one warning could include older ones.
    void SetUp() override { MessageCapture::messages().clear(); }
    MessageCapture capture;
};

// Whatever comes over the wire ends in the documented failure: the validator's error with its one
// event, and the parser's default record with one warning.
TEST_P(HostileManifest, FailsAsDocumentedWithoutCrashing)
{
    const HostileCase &row = GetParam();

    Security::SecurityManager manager;
    QList<QString> events;
    // The lambda has no receiver object, so it is called directly inside the emit and the list is
    // complete when validateManifest returns.
    QObject::connect(&manager, &Security::SecurityManager::securityEvent,
                     [&events](const QString &event) { events << event; });
    QString error;
    EXPECT_FALSE(manager.validateManifest(row.data, QUrl(QStringLiteral("https://updates.example.com/m.json")), error));
    EXPECT_EQ(error, QString::fromLatin1(row.validatorError));
    EXPECT_EQ(events.size(), 1);

    const AppManifest record = ManifestParser().parse(row.data);
    EXPECT_TRUE(record.appName.isEmpty());
    EXPECT_TRUE(record.zipUrl.isEmpty());
    EXPECT_EQ(record.zipSize, 0);
    EXPECT_TRUE(record.platformKey.isEmpty());
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1);
}

// 1025 arrays are one level over what Qt parses. EmbeddedNul passes its length of 17 because the
// constructor would otherwise stop at the zero byte and drop the closing brace. The row names
// become parts of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileManifest,
    ::testing::Values(
        HostileCase{"ArraysNestedBeyondQtsLimit", nestedArrays(1025), "Invalid JSON: too deeply nested document"},
        HostileCase{"ObjectsNestedBeyondQtsLimit", nestedObjects(2000, "p", "{}"), "Invalid JSON: too deeply nested document"},
        HostileCase{"Truncated", R"({"platforms":{"windows":{"zip_url":"https://u)", "Invalid JSON: unterminated string"},
        HostileCase{"TrailingGarbage", R"({"app_name":"Kelvane"} {"app_name":"Other"})",
                    "Invalid JSON: garbage at the end of the document"},
        HostileCase{"InvalidUtf8", "{\"app_name\":\"Kel\xff\xfevane\"}", "Invalid JSON: invalid UTF8 string"},
        HostileCase{"EmbeddedNul", QByteArray("{\"app_name\":\"K\"\0}", 17), "Invalid JSON: unterminated object"},
        HostileCase{"BareNumber", "42", "Invalid JSON: illegal value"},
        HostileCase{"SingleQuotes", "{'app_name':'Kelvane'}", "Invalid JSON: unterminated object"},
        HostileCase{"RandomBytes", randomBytes(4096), "Invalid JSON: illegal value"}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// The innermost text has two levels of its own, so 1022 wrappers give 1022 + 2 = 1024. The
// document parses, and the failure comes from the missing fields instead.
TEST(HostileManifestShapes, NestingAtQtsLimitIsParsedAndThenRejectedForWhatItLacks)
{
    // 1024 levels is the deepest document Qt accepts; the selection looks only one level down.
    const QByteArray deep = nestedObjects(1022, "platforms", R"({"windows":{"version":"1"}})");
    Security::SecurityManager manager;
    QString error;
    EXPECT_FALSE(manager.validateManifest(deep, QUrl(QStringLiteral("https://updates.example.com/m.json")), error));
    EXPECT_EQ(error, QStringLiteral("Missing required field for platform 'windows': app_name"));

    MessageCapture capture;
    const AppManifest record = ManifestParser().parse(deep);
    EXPECT_EQ(record.platformKey, QStringLiteral("windows"));
    // The version "1" stands only in the innermost object, so an empty version shows that the
    // parser did not search downwards for it.
    EXPECT_TRUE(record.version.isEmpty());
    EXPECT_TRUE(capture.texts(QtWarningMsg).isEmpty());
}

TEST(HostileManifestShapes, HugeDocumentIsRefusedBeforeParsing)
{
    // Ten megabytes of nesting: parsing it would fail too, but the size check comes first.
    const QByteArray huge = nestedArrays(5 * 1024 * 1024);
    Security::SecurityManager manager;
    QList<QString> events;
    QObject::connect(&manager, &Security::SecurityManager::securityEvent,
                     [&events](const QString &event) { events << event; });
    QString error;
    EXPECT_FALSE(manager.validateManifest(huge, QUrl(QStringLiteral("https://updates.example.com/m.json")), error));
    EXPECT_EQ(error, QStringLiteral("Manifest too large"));
    // The event reports the size in bytes: 5 * 1024 * 1024 levels of two brackets each are
    // 10485760.
    EXPECT_EQ(events, QList<QString>{QStringLiteral("Manifest size exceeded: 10485760")});
}

// The padding stands before the platforms member, so the build is found only if the whole document
// is read.
TEST(HostileManifestShapes, ParserReadsAHugeValidDocument)
{
    // The parser has no size limit of its own; a large document is read, not refused.
    const QByteArray padding(8 * 1024 * 1024, 'x');
    const QByteArray huge = R"({"padding":")" + padding + R"(","platforms":{"win":{"app_name":"Kelvane","zip_size":7}}})";
    MessageCapture capture;
    const AppManifest record = ManifestParser().parse(huge);
    EXPECT_EQ(record.platformKey, QStringLiteral("win"));
    EXPECT_EQ(record.appName, QStringLiteral("Kelvane"));
    EXPECT_EQ(record.zipSize, 7);
}

// The other required fields are filled in, so the size is what decides. 9223372036854775808 is
// 2^63, one more than a qint64 holds, and 18446744073709551616 is 2^64, which would wrap to 0.
TEST(HostileManifestShapes, HugeNumbersFailTheSizeRange)
{
    // Beyond 64 bits the conversion saturates or wraps; neither may land inside the range.
    const QString hash(64, QLatin1Char('a'));
    QJsonObject build{{"app_name", "Kelvane"},        {"version", "1.0"},
                      {"zip_url", "https://updates.example.com/k.zip"},
                      {"zip_sha256", hash},           {"installer_sha256", hash},
                      {"main_exe_sha256", hash},      {"main_exe", "Kelvane.exe"}};
    Security::SecurityManager manager;
    for (const double size : {1e300, -1e300, 9223372036854775808.0, 18446744073709551616.0}) {
        // Inserting under an existing key replaces its value, so each round tests one size.
        build.insert("zip_size", size);
        QString error;
        EXPECT_FALSE(manager.validateManifest(QJsonDocument(build).toJson(),
                                              QUrl(QStringLiteral("https://updates.example.com/m")), error))
            << size;
        EXPECT_EQ(error, QStringLiteral("Invalid file size in manifest")) << size;
    }
}

} // namespace
