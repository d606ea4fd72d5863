// The registry's contract, the same for the Windows registry and the stand-in.

#include "RegistryTesting.h"
#include "support/OtherAccount.h"
#include "support/QtPrinting.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace registrytesting;

// Runs a program to its end and returns what it printed on standard output, trimmed, which the
// tests compare with the name of a result. The exit code is not looked at. To run the probe as
// another user, a caller passes the launcher as the program and puts the probe's path among the
// arguments.
QString runProbe(const QStringList &arguments, const QString &program = QStringLiteral(REGISTRY_PROBE_PATH))
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel); // a sanitizer's report shows in the test log
    probe.start(program, arguments);
    // waitForFinished is also false when the program could not be started, so "timeout" covers
    // that case too. It matches none of the results the tests expect.
    if (!probe.waitForFinished(60000))
        return QStringLiteral("timeout");
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

TEST_F(Registry, OpenCreateQuerySetDeleteKeepTheirResults)
{
    Key key;
    // Opening never creates a key, not even for writing, and a failed open leaves the Key object
    // closed.
    EXPECT_EQ(Key::open(Root::LocalMachine, StateKey.toStdU16String(), Access::Read, key), Result::NotFound);
    EXPECT_EQ(Key::open(Root::LocalMachine, StateKey.toStdU16String(), Access::Write, key), Result::NotFound);
    EXPECT_FALSE(key.isOpen());

    ASSERT_EQ(Key::create(Root::LocalMachine, StateKey.toStdU16String(), key), Result::Success);
    const std::vector<std::uint8_t> data = bytesOf({1, 2, 3, 4, 5});
    EXPECT_EQ(setBinary(key, u"Blob", data), Result::Success);
    // A null pointer is allowed together with size 0, and the result is a value that exists with
    // no data, which is not the same as a missing one.
    EXPECT_EQ(key.setValue(u"Empty", ValueType::String, nullptr, 0), Result::Success);
    // The key came from create(), which gives a handle for writing only, so reading the values
    // back takes a second handle.
    EXPECT_EQ(key.queryValue(u"Blob", nullptr, nullptr, nullptr), Result::AccessDenied) << "write access does not query";

    Key reader;
    // The path is spelled in another case than at creation and has to lead to the same key; the
    // value names below vary in the same way.
    ASSERT_EQ(Key::open(Root::LocalMachine, u"software\\ORVESSA\\kelvane", Access::Read, reader), Result::Success);
    ValueType type = ValueType::None;
    std::uint32_t size = 0;
    ASSERT_EQ(reader.queryValue(u"BLOB", &type, nullptr, &size), Result::Success);
    EXPECT_EQ(type, ValueType::Binary);
    EXPECT_EQ(size, 5u);
    std::vector<std::uint8_t> small(4), exact(5);
    // The size is the buffer's capacity on the way in and the value's length on the way out. With
    // room for 4 of 5 bytes the query answers MoreData and sets size to 5, which the next call
    // passes on as the capacity of the exact buffer.
    size = 4;
    EXPECT_EQ(reader.queryValue(u"blob", &type, small.data(), &size), Result::MoreData);
    EXPECT_EQ(size, 5u);
    ASSERT_EQ(reader.queryValue(u"blob", &type, exact.data(), &size), Result::Success);
    EXPECT_EQ(exact, data);
    ASSERT_EQ(reader.queryValue(u"Empty", &type, nullptr, &size), Result::Success);
    EXPECT_EQ(type, ValueType::String);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(reader.queryValue(u"Missing", &type, nullptr, &size), Result::NotFound);
    // Access is checked per handle: the same value that the first key could write is refused to
    // the reader, and so is deleting it.
    EXPECT_EQ(setBinary(reader, u"Blob", data), Result::AccessDenied) << "read access does not write";
    EXPECT_EQ(reader.deleteValue(u"Blob"), Result::AccessDenied);

    EXPECT_EQ(key.deleteValue(u"bLoB"), Result::Success);
    EXPECT_EQ(key.deleteValue(u"Blob"), Result::NotFound);
    // The reader was opened before the delete and still sees its effect, so an open handle is no
    // snapshot of the key.
    EXPECT_EQ(reader.queryValue(u"Blob", &type, nullptr, &size), Result::NotFound);

    EXPECT_FALSE(RegistryWorld::keyExists(Root::CurrentUser, StateKey)) << "the roots are separate";
}

TEST_F(Registry, StringsAndDwordsKeepTheBytesWindowsStores)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey, QStringLiteral("Path"), QStringLiteral("C:\\Ä")));
    ASSERT_TRUE(RegistryWorld::putDword(Root::CurrentUser, StateKey, QStringLiteral("Flag"), 0x01020304));
    const auto text = RegistryWorld::readValue(Root::CurrentUser, StateKey, QStringLiteral("Path"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->type, ValueType::String);
    // Strings are stored as UTF-16 in little-endian order with their final NUL: four characters
    // and the NUL make 5 units or 10 bytes. The length is given because the bytes contain zeros,
    // at which a plain literal would end.
    EXPECT_EQ(text->bytes, QByteArray("C\0:\0\\\0\xC4\0\0\0", 10));
    const auto flag = RegistryWorld::readValue(Root::CurrentUser, StateKey, QStringLiteral("Flag"));
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->type, ValueType::Dword);
    // The lowest byte comes first, so 0x01020304 is stored as 04 03 02 01.
    EXPECT_EQ(flag->bytes, QByteArray("\x04\x03\x02\x01", 4));
    // The text ends at the first NUL unit: the eight bytes hold 'A', 'B', NUL and 'C', and the
    // result is "AB". With only 3 bytes, 'A' is whole and the lone byte of 'B' is dropped.
    const std::vector<std::uint8_t> cut = bytesOf({'A', 0, 'B', 0, 0, 0, 'C', 0});
    EXPECT_EQ(platform::registry::stringFromValueBytes(cut.data(), cut.size()), u"AB");
    EXPECT_EQ(platform::registry::stringFromValueBytes(cut.data(), 3), u"A") << "an odd last byte is dropped";
}

// An empty REG_DWORD "UpdaterInstalled" is what a broken installer may leave; reading it into a
// buffer copies nothing, and the sanitizer-built probe stops on any copy from a null pointer.
TEST_F(Registry, AnEmptyValueReadsIntoABufferAsZeroBytes)
{
    // Both values have a type but no bytes, although a DWORD normally has four; the registry has
    // to store and return them as they are.
    ASSERT_TRUE(RegistryWorld::putValue(Root::LocalMachine, StateKey, QStringLiteral("UpdaterInstalled"), ValueType::Dword, QByteArray()));
    ASSERT_TRUE(RegistryWorld::putValue(Root::LocalMachine, StateKey, QStringLiteral("InstallPath"), ValueType::String, QByteArray()));
    for (const QString &name : {QStringLiteral("UpdaterInstalled"), QStringLiteral("InstallPath")}) {
        // The probe prints the result and then the number of bytes read. Two names are tried so
        // that the outcome doesn't depend on the value's type.
        EXPECT_EQ(runProbe({QStringLiteral("read-data"), QStringLiteral("machine"), StateKey, name}, QStringLiteral(CHECKED_REGISTRY_PROBE_PATH)),
                  QStringLiteral("Success 0")) << name.toStdString();
    }
}

TEST_F(Registry, DeleteTreeRemovesTheKeyWithItsValuesAndSubKeys)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("A"), QStringLiteral("1")));
    // Writing to "Sub\\Deeper" also creates Sub, which holds no value itself, so the delete has to
    // go through a level that has only a subkey.
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey + QStringLiteral("\\Sub\\Deeper"), QStringLiteral("B"), QStringLiteral("2")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, QStringLiteral("SOFTWARE\\Orvessa\\Other"), QStringLiteral("C"), QStringLiteral("3")));

    // Another spelling of the path deletes the same key, as it does for open.
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u"Software\\Orvessa\\KELVANE"), Result::Success);
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey + QStringLiteral("\\Sub")));
    // The key next to the deleted one shares its parent and must keep its value.
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, QStringLiteral("SOFTWARE\\Orvessa\\Other"), QStringLiteral("C")), QStringLiteral("3"));

    // The three refusals differ: a key already deleted and a root in which nothing was ever
    // written both give NotFound, but an empty path names the root itself and gives Failed.
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, StateKey.toStdU16String()), Result::NotFound);
    EXPECT_EQ(platform::registry::deleteTree(Root::CurrentUser, StateKey.toStdU16String()), Result::NotFound) << "no hive yet";
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u""), Result::Failed) << "a root is never deleted";
}

TEST_F(Registry, ARootWhereNoKeyCanBeCreatedFailsTheCreateAndLeavesTheOtherRootAlone)
{
    ASSERT_TRUE(world.blockKeyCreation(Root::LocalMachine));
    Key key;
    // Any failure is accepted here, since the exact result is not part of what this test fixes;
    // that the key stays closed and does not exist is.
    EXPECT_NE(Key::create(Root::LocalMachine, StateKey.toStdU16String(), key), Result::Success);
    EXPECT_FALSE(key.isOpen());
    EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
    // The same Key object is used again after the failed create, so the failure must not have left
    // it unusable.
    EXPECT_EQ(Key::create(Root::CurrentUser, StateKey.toStdU16String(), key), Result::Success);
}

TEST_F(Registry, AWriterKilledMidWriteLeavesAWholeValue)
{
    QProcess writer;
    // The count is far higher than the writer can finish in the short time before it is killed, so
    // that the kill interrupts it at work.
    writer.start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("writer"), QStringLiteral("machine"), StateKey,
                                                       QStringLiteral("3"), QStringLiteral("100000")});
    ASSERT_TRUE(writer.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    // Waiting for the first complete Shared value shows that the writer has got as far as writing;
    // the limit of 20 seconds keeps a writer that fails from hanging the test.
    while (!RegistryWorld::readValue(Root::LocalMachine, StateKey, QStringLiteral("Shared")) && waited.elapsed() < 20000)
        QThread::msleep(5);
    // A little longer lets the writer go on to later writes, so the kill falls among replacements
    // of an existing value and not just after the first one.
    QThread::msleep(50);
    writer.kill();
    ASSERT_TRUE(writer.waitForFinished());
    // A normal exit would mean that the writer had finished before the kill, and then nothing
    // about an interrupted write would have been tested.
    ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << "the writer was still writing when killed";

    const auto shared = RegistryWorld::readValue(Root::LocalMachine, StateKey, QStringLiteral("Shared"));
    ASSERT_TRUE(shared);
    // The writer with id 3 fills the value with the byte 3, so a partly written value would show
    // as a wrong length or a wrong byte.
    EXPECT_EQ(shared->bytes, QByteArray(65536, '\x03'));
#ifndef _WIN32
    // The wait above has reaped the writer, so its process id counts as ended by the time this
    // write looks for leftovers. All values are in one key, so any value file leads to the right
    // folder.
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("After"), QStringLiteral("x")));
    const QString keyFolder = QFileInfo(valueFiles(world.hivePath(Root::LocalMachine)).first()).path();
    EXPECT_EQ(hiddenEntries(keyFolder), QStringList()) << "the stand-in's next write removes what the killed writer left";
#endif
}

TEST_F(Registry, ConcurrentWriterProcessesLoseNoValueAndReadersSeeNoTornValue)
{
    constexpr int Writers = 6;
    constexpr int ValuesEach = 40;
    // Shared exists before the reader starts, so the reader has a whole value to find from its
    // first read on.
    ASSERT_TRUE(RegistryWorld::putValue(Root::LocalMachine, StateKey, QStringLiteral("Shared"), ValueType::Binary, QByteArray(65536, '\x01')));
    // A QProcess can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<QProcess>> writers;
    QProcess reader;
    reader.start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("reader"), QStringLiteral("machine"), StateKey, QStringLiteral("3000")});
    // All writers are started before any is waited for, so that they overlap; starting and waiting
    // in one loop would run them one after another.
    for (int id = 1; id <= Writers; ++id) {
        writers.push_back(std::make_unique<QProcess>());
        writers.back()->start(QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("writer"), QStringLiteral("machine"), StateKey,
                                                                    QString::number(id), QString::number(ValuesEach)});
    }
    for (auto &writer : writers) {
        ASSERT_TRUE(writer->waitForFinished(120000));
        EXPECT_EQ(writer->exitCode(), 0);
    }
    ASSERT_TRUE(reader.waitForFinished(120000));
    const QStringList counts = QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char(' '));
    ASSERT_EQ(counts.size(), 4);
    // The second field must be above zero, or a fourth field of zero torn reads would say little.
    EXPECT_GT(counts[1].toInt(), 0);
    EXPECT_EQ(counts[3].trimmed().toInt(), 0) << "torn reads";

    // Each writer has its own value names, so all 6 * 40 = 240 must be there: number 7 of writer 2
    // is "Writer2-7" with the text "value 2 7". One missing would mean that a writer undid what
    // another had added to the key.
    for (int id = 1; id <= Writers; ++id) {
        for (int i = 0; i < ValuesEach; ++i) {
            EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, StateKey, QStringLiteral("Writer%1-%2").arg(id).arg(i)),
                      QStringLiteral("value %1 %2").arg(id).arg(i));
        }
    }
    const auto shared = RegistryWorld::readValue(Root::LocalMachine, StateKey, QStringLiteral("Shared"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->bytes.size(), 65536);
    // Which writer was last is open, so the test compares all bytes with the first one instead of
    // a fixed number; a mix of two writers would give a lower count.
    EXPECT_EQ(shared->bytes.count(shared->bytes.at(0)), 65536);
}

TEST_F(Registry, AnOrdinaryUserCannotWriteTheMachineHive)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion"), QStringLiteral("1.0")));
    // QTemporaryDir is private to its owner; the other user must be able to walk into the hive.
    QFile::setPermissions(world.path(), QFile::permissions(world.path()) | QFile::ReadGroup | QFile::ExeGroup
                                            | QFile::ReadOther | QFile::ExeOther);
    // These arguments go before the probe's own. User and group are both changed and the extra
    // groups dropped, so that no group of the calling account still grants access.
    const QStringList asNobody = {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                  QStringLiteral("--clear-groups"), QStringLiteral(REGISTRY_PROBE_PATH)};
    const QString setpriv = QStringLiteral("setpriv");
    // Reading has to work first, as it should for every account. Otherwise the refusals below
    // could come from a probe that never ran.
    const QString canRead = runProbe(asNobody + QStringList{QStringLiteral("read"), QStringLiteral("machine"), StateKey, QStringLiteral("InstalledVersion")}, setpriv);
    if (canRead != QLatin1String("Success"))
        GTEST_SKIP() << "nobody cannot run the probe from this build folder: " << canRead.toStdString();

    const QStringList set = {QStringLiteral("set"), QStringLiteral("machine"), StateKey, QStringLiteral("InstalledVersion"), QStringLiteral("9.9")};
    // Each way to change the hive is tried in turn: replacing a value, adding a subkey, deleting a
    // value and deleting the whole key.
    EXPECT_EQ(runProbe(asNobody + set, setpriv), QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("create"), QStringLiteral("machine"), StateKey + QStringLiteral("\\New")}, setpriv),
              QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("delete-value"), QStringLiteral("machine"), StateKey, QStringLiteral("InstalledVersion")}, setpriv),
              QStringLiteral("AccessDenied"));
    EXPECT_EQ(runProbe(asNobody + QStringList{QStringLiteral("delete-tree"), QStringLiteral("machine"), StateKey}, setpriv),
              QStringLiteral("AccessDenied"));
    // AccessDenied alone is not enough; the value must also be as it was, with nothing half done
    // by the refused calls.
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion")), QStringLiteral("1.0"));
    // The same arguments succeed without the change of user, so it was the account and not the
    // command that was refused.
    EXPECT_EQ(runProbe(set), QStringLiteral("Success")) << "the owner still may";
}

} // namespace
