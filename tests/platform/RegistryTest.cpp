#include "platform/registry.h"
#include "support/OtherAccount.h"
#include "support/RegistryWorld.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Result;
using platform::registry::Root;
using platform::registry::ValueType;

const QString kKey = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");

std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Result setBinary(Key &key, const std::u16string &name, const std::vector<std::uint8_t> &bytes)
{
    return key.setValue(name, ValueType::Binary, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The value files of a key folder: each value is one regular file whose name does not start with '.'.
QStringList valueFiles(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileName().startsWith(QLatin1Char('.')))
            files << path;
    }
    return files;
}

QString runProbe(const QStringList &arguments, const QString &program = QStringLiteral(REGISTRY_PROBE_PATH))
{
    QProcess probe;
    probe.start(program, arguments);
    if (!probe.waitForFinished(60000))
        return QStringLiteral("timeout");
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

class Registry : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(world.isValid()); }
    RegistryWorld world;
};

TEST_F(Registry, OpenCreateQuerySetDeleteKeepTheirResults)
{
    Key key;
    EXPECT_EQ(Key::open(Root::LocalMachine, kKey.toStdU16String(), Access::Read, key), Result::NotFound);
    EXPECT_EQ(Key::open(Root::LocalMachine, kKey.toStdU16String(), Access::Write, key), Result::NotFound);
    EXPECT_FALSE(key.isOpen());

    ASSERT_EQ(Key::create(Root::LocalMachine, kKey.toStdU16String(), key), Result::Success);
    const std::vector<std::uint8_t> data = bytesOf({1, 2, 3, 4, 5});
    EXPECT_EQ(setBinary(key, u"Blob", data), Result::Success);
    EXPECT_EQ(key.setValue(u"Empty", ValueType::String, nullptr, 0), Result::Success);
    EXPECT_EQ(key.queryValue(u"Blob", nullptr, nullptr, nullptr), Result::AccessDenied) << "write access does not query";

    Key reader;
    ASSERT_EQ(Key::open(Root::LocalMachine, u"software\\ORVESSA\\kelvane", Access::Read, reader), Result::Success);
    ValueType type = ValueType::None;
    std::uint32_t size = 0;
    ASSERT_EQ(reader.queryValue(u"BLOB", &type, nullptr, &size), Result::Success);
    EXPECT_EQ(type, ValueType::Binary);
    EXPECT_EQ(size, 5u);
    std::vector<std::uint8_t> small(4), exact(5);
    size = 4;
    EXPECT_EQ(reader.queryValue(u"blob", &type, small.data(), &size), Result::MoreData);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(reader.queryValue(u"blob", &type, exact.data(), &size), Result::Success);
    EXPECT_EQ(exact, data);
    ASSERT_EQ(reader.queryValue(u"Empty", &type, nullptr, &size), Result::Success);
    EXPECT_EQ(type, ValueType::String);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(reader.queryValue(u"Missing", &type, nullptr, &size), Result::NotFound);
    EXPECT_EQ(setBinary(reader, u"Blob", data), Result::AccessDenied) << "read access does not write";
    EXPECT_EQ(reader.deleteValue(u"Blob"), Result::AccessDenied);

    EXPECT_EQ(key.deleteValue(u"bLoB"), Result::Success);
    EXPECT_EQ(key.deleteValue(u"Blob"), Result::NotFound);
    EXPECT_EQ(reader.queryValue(u"Blob", &type, nullptr, &size), Result::NotFound);

    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, kKey)) << "the hives are separate";
    EXPECT_TRUE(QFileInfo(world.hivePath(Root::LocalMachine)).isDir()) << "the hive lives where the environment says";
}

TEST_F(Registry, StringsAndDwordsKeepTheBytesWindowsStores)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, kKey, QStringLiteral("Path"), QStringLiteral("C:\\Ä")));
    ASSERT_TRUE(RegistryWorld::putDword(Root::CurrentUser, kKey, QStringLiteral("Flag"), 0x01020304));
    const auto text = RegistryWorld::readValue(Root::CurrentUser, kKey, QStringLiteral("Path"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, ValueType::String);
    EXPECT_EQ(text->bytes, QByteArray("C\0:\0\\\0\xC4\0\0\0", 10));
    const auto flag = RegistryWorld::readValue(Root::CurrentUser, kKey, QStringLiteral("Flag"));
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->type, ValueType::Dword);
    EXPECT_EQ(flag->bytes, QByteArray("\x04\x03\x02\x01", 4));
    const std::vector<std::uint8_t> cut = bytesOf({'A', 0, 'B', 0, 0, 0, 'C', 0});
    EXPECT_EQ(platform::registry::stringFromValueBytes(cut.data(), cut.size()), u"AB");
    EXPECT_EQ(platform::registry::stringFromValueBytes(cut.data(), 3), u"A") << "an odd last byte is dropped";
}

TEST_F(Registry, DeleteTreeRemovesTheKeyWithItsValuesAndSubKeys)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, kKey, QStringLiteral("A"), QStringLiteral("1")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, kKey + QStringLiteral("\\Sub\\Deeper"), QStringLiteral("B"), QStringLiteral("2")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, QStringLiteral("SOFTWARE\\Orvessa\\Other"), QStringLiteral("C"), QStringLiteral("3")));

    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u"Software\\Orvessa\\KELVANE"), Result::Success);
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, kKey));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, kKey + QStringLiteral("\\Sub")));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, QStringLiteral("SOFTWARE\\Orvessa\\Other"), QStringLiteral("C")), QStringLiteral("3"));
    EXPECT_EQ(valueFiles(world.hivePath(Root::LocalMachine)).size(), 1) << "nothing of the deleted key is left";

    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, kKey.toStdU16String()), Result::NotFound);
    EXPECT_EQ(platform::registry::deleteTree(Root::CurrentUser, kKey.toStdU16String()), Result::NotFound) << "no hive yet";
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u""), Result::Failed) << "a root is never deleted";
}

struct HostileName {
    const char *name;
    std::u16string text;
};

class RegistryHostileNames : public Registry, public ::testing::WithParamInterface<HostileName> {};

TEST_P(RegistryHostileNames, StayInsideTheirKeyAndRoundTrip)
{
    const std::u16string name = GetParam().text;
    Key key;
    ASSERT_EQ(Key::create(Root::LocalMachine, u"SOFTWARE\\" + name + u"\\Inner", key), Result::Success);
    const std::vector<std::uint8_t> data = bytesOf({7, 7, 7});
    ASSERT_EQ(setBinary(key, name, data), Result::Success);
    // A near namesake must not land on the same file.
    std::u16string sibling = name;
    sibling.back() = sibling.back() == u'x' ? u'y' : u'x';
    ASSERT_EQ(setBinary(key, sibling, bytesOf({8})), Result::Success);

    Key reader;
    ASSERT_EQ(Key::open(Root::LocalMachine, u"software\\" + name + u"\\inner", Access::Read, reader), Result::Success);
    std::vector<std::uint8_t> back(3);
    std::uint32_t size = 3;
    ASSERT_EQ(reader.queryValue(name, nullptr, back.data(), &size), Result::Success);
    EXPECT_EQ(back, data);
    ASSERT_EQ(reader.queryValue(sibling, nullptr, nullptr, &size), Result::Success);
    EXPECT_EQ(size, 1u);

    EXPECT_EQ(QDir(world.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{QStringLiteral("machine")})
        << "nothing was written outside the hive folder";
    QDirIterator it(world.hivePath(Root::LocalMachine), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        EXPECT_LE(it.fileName().size(), 255);
        EXPECT_FALSE(it.fileInfo().isSymLink());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryHostileNames,
    ::testing::Values(HostileName{"DotDot", u".."}, HostileName{"ParentEscape", u"../../../escape"},
                      HostileName{"Slashes", u"a/b//c"}, HostileName{"Dot", u"."},
                      HostileName{"EmbeddedNul", std::u16string(u"before\0after", 12)},
                      HostileName{"ControlAndNonAscii", u"\x01\t\u00e9\u4e2d\U0001F600"},
                      HostileName{"LongerThanAFileName", std::u16string(300, u'n')},
                      HostileName{"VeryLong", std::u16string(20000, u'L') + u"/.."}),
    [](const ::testing::TestParamInfo<HostileName> &info) { return std::string(info.param.name); });

struct Damage {
    const char *name;
    void (*apply)(const QString &valueFile);
    bool rewritable = true; // a folder in a value's place is not removed by a write
};

void rewrite(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void replaceByFolder(const QString &path)
{
    QFile::remove(path);
    QDir().mkpath(path);
}

class RegistryDamagedValue : public Registry, public ::testing::WithParamInterface<Damage> {};

TEST_P(RegistryDamagedValue, ReadsAsMissingAndCanBeWrittenAgain)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, kKey, QStringLiteral("InstallPath"), QStringLiteral("C:\\Apps\\Kelvane")));
    const QStringList files = valueFiles(world.hivePath(Root::CurrentUser));
    ASSERT_EQ(files.size(), 1);
    GetParam().apply(files.first());

    EXPECT_FALSE(RegistryWorld::readValue(Root::CurrentUser, kKey, QStringLiteral("InstallPath")));
    if (!GetParam().rewritable)
        return;
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, kKey, QStringLiteral("InstallPath"), QStringLiteral("D:\\Again")))
        << "a damaged value is replaced by the next write";
    EXPECT_EQ(RegistryWorld::readString(Root::CurrentUser, kKey, QStringLiteral("InstallPath")), QStringLiteral("D:\\Again"));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, RegistryDamagedValue,
    ::testing::Values(
        Damage{"Empty", [](const QString &p) { rewrite(p, QByteArray()); }},
        Damage{"CutInHalf", [](const QString &p) { rewrite(p, contentsOf(p).left(contentsOf(p).size() / 2)); }},
        Damage{"OneByteMissing", [](const QString &p) { rewrite(p, contentsOf(p).chopped(1)); }},
        Damage{"OneByteExtra", [](const QString &p) { rewrite(p, contentsOf(p) + 'x'); }},
        Damage{"FlippedDataByte", [](const QString &p) { QByteArray b = contentsOf(p); b[b.size() - 12] ^= 0x20; rewrite(p, b); }},
        Damage{"HugeDeclaredLengths", [](const QString &p) { QByteArray b = contentsOf(p); b.replace(8, 8, QByteArray(8, '\xFF')); rewrite(p, b); }},
        Damage{"Garbage", [](const QString &p) { rewrite(p, QByteArray(4096, '\xA5')); }},
        Damage{"ReplacedByAFolder", replaceByFolder, false},
        Damage{"ReplacedByASymlink", [](const QString &p) {
                   const QString outside = QFileInfo(p).dir().filePath(QStringLiteral(".outside"));
                   QFile::rename(p, outside);
                   QFile::link(outside, p);
               }},
        Damage{"ReplacedByAFifo", [](const QString &p) {
                   QFile::remove(p);
                   ASSERT_EQ(QProcess::execute(QStringLiteral("mkfifo"), {p}), 0);
               }}),
    [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

TEST_F(Registry, AFileWhereAKeyShouldBeIsNoKey)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, QStringLiteral("SOFTWARE"), QStringLiteral("V"), QStringLiteral("x")));
    QDir hive(world.hivePath(Root::LocalMachine));
    const QStringList keyFolders = hive.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(keyFolders.size(), 1);
    ASSERT_TRUE(hive.rename(keyFolders.first(), QStringLiteral(".moved")));
    rewrite(hive.filePath(keyFolders.first()), QByteArray("not a key"));

    Key key;
    EXPECT_EQ(Key::open(Root::LocalMachine, u"SOFTWARE", Access::Read, key), Result::NotFound);
    EXPECT_EQ(Key::create(Root::LocalMachine, kKey.toStdU16String(), key), Result::Failed);
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u"SOFTWARE"), Result::NotFound);
}

TEST_F(Registry, LeftoversOfAnInterruptedWriteAreInvisible)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion"), QStringLiteral("1.0")));
    const QString keyFolder = QFileInfo(valueFiles(world.hivePath(Root::LocalMachine)).first()).path();
    // What a writer that died before its rename leaves behind.
    rewrite(QDir(keyFolder).filePath(QStringLiteral(".t0000dead-00000000-0123456789abcdef")), QByteArray("KRV1\x01\0\0\0", 8));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion")), QStringLiteral("1.0"));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion"), QStringLiteral("2.0")));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion")), QStringLiteral("2.0"));
}

TEST_F(Registry, AWriterKilledMidWriteLeavesAWholeValue)
{
    QProcess writer;
    writer.start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("writer"), QStringLiteral("machine"), kKey,
                                                       QStringLiteral("3"), QStringLiteral("100000")});
    ASSERT_TRUE(writer.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (!RegistryWorld::readValue(Root::LocalMachine, kKey, QStringLiteral("Shared")) && waited.elapsed() < 20000)
        QThread::msleep(5);
    QThread::msleep(50);
    writer.kill();
    ASSERT_TRUE(writer.waitForFinished());
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << "the writer was still writing when killed";

    const auto shared = RegistryWorld::readValue(Root::LocalMachine, kKey, QStringLiteral("Shared"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->bytes, QByteArray(65536, '\x03'));
}

TEST_F(Registry, ConcurrentWriterProcessesLoseNoValueAndReadersSeeNoTornValue)
{
    constexpr int kWriters = 6;
    constexpr int kValuesEach = 40;
    ASSERT_TRUE(RegistryWorld::putValue(Root::LocalMachine, kKey, QStringLiteral("Shared"), ValueType::Binary, QByteArray(65536, '\x01')));
    std::vector<std::unique_ptr<QProcess>> writers;
    QProcess reader;
    reader.start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("reader"), QStringLiteral("machine"), kKey, QStringLiteral("3000")});
    for (int id = 1; id <= kWriters; ++id) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("writer"), QStringLiteral("machine"), kKey,
                                                                    QString::number(id), QString::number(kValuesEach)});
    }
    for (auto &writer : writers) {
        ASSERT_TRUE(writer->waitForFinished(120000));
        EXPECT_EQ(writer->exitCode(), 0);
    }
    ASSERT_TRUE(reader.waitForFinished(120000));
    const QStringList counts = QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char(' '));
    ASSERT_EQ(counts.size(), 4);
    EXPECT_GT(counts[1].toInt(), 0);
    EXPECT_EQ(counts[3].trimmed().toInt(), 0) << "torn reads";

    for (int id = 1; id <= kWriters; ++id) {
        for (int i = 0; i < kValuesEach; ++i) {
            EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, kKey, QStringLiteral("Writer%1-%2").arg(id).arg(i)),
                      QStringLiteral("value %1 %2").arg(id).arg(i));
        }
    }
    const auto shared = RegistryWorld::readValue(Root::LocalMachine, kKey, QStringLiteral("Shared"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->bytes.size(), 65536);
    EXPECT_EQ(shared->bytes.count(shared->bytes.at(0)), 65536);
}

TEST_F(Registry, AnOrdinaryUserCannotWriteTheMachineHive)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion"), QStringLiteral("1.0")));
    // QTemporaryDir is private to its owner; the other user must be able to walk into the hive.
    QFile::setPermissions(world.path(), QFile::permissions(world.path()) | QFile::ReadGroup | QFile::ExeGroup
                                            | QFile::ReadOther | QFile::ExeOther);
    const QStringList asNobody = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                  QStringLiteral("--clear-groups"), QStringLiteral(REGISTRY_PROBE_PATH)};
    const QString setpriv = QStringLiteral("setpriv");
    const QString canRead = runProbe(asNobody + QStringList{QStringLiteral("read"), QStringLiteral("machine"), kKey, QStringLiteral("InstalledVersion")}, setpriv);
    if (canRead != QLatin1String("Success"))
        GTEST_SKIP() << "nobody cannot run the probe from this build folder: " << canRead.toStdString();

    const QStringList set = {QStringLiteral("set"), QStringLiteral("machine"), kKey, QStringLiteral("InstalledVersion"), QStringLiteral("9.9")};
    EXPECT_EQ(runProbe(asNobody + set, setpriv), QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("create"), QStringLiteral("machine"), kKey + QStringLiteral("\\New")}, setpriv),
              QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("delete-value"), QStringLiteral("machine"), kKey, QStringLiteral("InstalledVersion")}, setpriv),
              QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("delete-tree"), QStringLiteral("machine"), kKey}, setpriv),
              QStringLiteral("AccessDenied"));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, kKey, QStringLiteral("InstalledVersion")), QStringLiteral("1.0"));
    EXPECT_EQ(runProbe(set), QStringLiteral("Success")) << "the owner still may";
}

} // namespace
