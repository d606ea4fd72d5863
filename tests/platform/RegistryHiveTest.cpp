// The stand-in's own hive files: names never leave their key's folder, damaged or half-written
// value files read as missing, leftovers of ended writers go, a deleted key leaves no file, and the
// hives' file rights give each root its Windows rights.

#include "RegistryTesting.h"
#include "support/ThrowawayUser.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace registrytesting;

// A writer that holds the key open while another deletes it: once the key is marked deleted a
// value written into it fails (as on Windows) and nothing of the key is left behind.
TEST_F(Registry, AValueWrittenWhileItsKeyIsDeletedLeavesNothingBehind)
{
    // The sibling value sits in the parent key and outlives every round, so the parent's folder
    // stays and can be listed after each delete.
    const QString parent = QStringLiteral("SOFTWARE\\Orvessa");
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, parent, QStringLiteral("Sibling"), QStringLiteral("stays")));
    // Only one value file exists at this point, so first() is certain to be the sibling's, and its
    // path is the folder in which the deleted key would leave any trace.
    const QFileInfo sibling(valueFiles(world.hivePath(Root::LocalMachine)).first());
    // A plain int is enough: only the writer thread counts, and this thread reads it after join().
    int writesAfterDelete = 0;
    for (int round = 0; round < 300; ++round) {
        Key key;
        ASSERT_EQ(Key::create(Root::LocalMachine, StateKey.toStdU16String(), key), Result::Success);
        std::atomic<bool> deleted{false};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const std::vector<std::uint8_t> data = bytesOf({1, 2, 3});
            for (int i = 0; !stop; ++i) {
                // The flag is sampled before the write starts. A write that overlaps the delete
                // may succeed or fail, so only one that began after deleteTree returned is held to
                // Failed.
                const bool wasDeleted = deleted;
                // The names cycle through 26 letters, so i = 0 and i = 26 both write "Valuea".
                // Each round thus mixes new values with replaced ones while the key disappears.
                const Result result = setBinary(key, u"Value" + std::u16string(1, char16_t(u'a' + i % 26)), data);
                if (wasDeleted) {
                    EXPECT_EQ(result, Result::Failed) << "a write that starts after the delete";
                    ++writesAfterDelete;
                }
            }
        });
        // The pause gives the writer time to be in the middle of its loop, so that the delete
        // meets writes in progress and not an idle key.
        QThread::usleep(200);
        // This is an EXPECT because an ASSERT would return while the writer thread is still
        // joinable, and destroying a joinable std::thread ends the whole process.
        EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, StateKey.toStdU16String()), Result::Success);
        deleted = true;
        // The writer gets a little time to start writes after the flag is set; without it stop
        // could come first and the check for late writes would seldom run.
        QThread::usleep(100);
        stop = true;
        writer.join();
        EXPECT_FALSE(RegistryWorld::keyExists(Root::LocalMachine, StateKey));
        // Hidden entries are listed too, so a temporary file or a folder moved aside counts as a
        // leftover. The sibling's file must be all that remains.
        ASSERT_EQ(QDir(sibling.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{sibling.fileName()})
            << "round " << round;
    }
    // If no write had started after a delete in any of the 300 rounds, the check in the thread
    // would never have run and the test would pass without proving anything.
    EXPECT_GT(writesAfterDelete, 0);
}

// The first member becomes the test's name, where googletest accepts only letters, digits and
// underscores; the second is the registry name under test. It is a std::u16string because its
// length is explicit and a NUL can be part of it.
struct HostileName {
    const char *name;
    std::u16string text;
};

class RegistryHostileNames : public Registry, public ::testing::WithParamInterface<HostileName> {};

// The same text serves as the name of a middle key and as the name of a value, so both ways from a
// registry name to a file name are covered.
TEST_P(RegistryHostileNames, StayInsideTheirKeyAndRoundTrip)
{
    const std::u16string name = GetParam().text;
    Key key;
    ASSERT_EQ(Key::create(Root::LocalMachine, u"SOFTWARE\\" + name + u"\\Inner", key), Result::Success);
    const std::vector<std::uint8_t> data = bytesOf({7, 7, 7});
    ASSERT_EQ(setBinary(key, name, data), Result::Success);
    // A near namesake must not land on the same file.
    std::u16string sibling = name;
    // Only the last code unit changes, and it always changes: ".." becomes ".x", and a name that
    // ended in 'x' would end in 'y'. For the 20003-unit name the two differ at the very end, so
    // cutting names to a length would make them collide. For the emoji the change leaves half of a
    // surrogate pair, which must still be told apart.
    sibling.back() = sibling.back() == u'x' ? u'y' : u'x';
    ASSERT_EQ(setBinary(key, sibling, bytesOf({8})), Result::Success);

    Key reader;
    // The fixed parts are spelled in another case than at creation, since key names are looked up
    // without regard to case.
    ASSERT_EQ(Key::open(Root::LocalMachine, u"software\\" + name + u"\\inner", Access::Read, reader), Result::Success);
    std::vector<std::uint8_t> back(3);
    // The size goes in as the room in the buffer and comes out as the length of the value.
    std::uint32_t size = 3;
    ASSERT_EQ(reader.queryValue(name, nullptr, back.data(), &size), Result::Success);
    EXPECT_EQ(back, data);
    // With no buffer the query gives only the size. One byte here and three above show that the
    // two names kept separate values.
    ASSERT_EQ(reader.queryValue(sibling, nullptr, nullptr, &size), Result::Success);
    EXPECT_EQ(size, 1u);

    // A name such as "../../../escape" taken as a path would create an entry elsewhere; inside the
    // world folder the machine hive must be the only one.
    EXPECT_EQ(QDir(world.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{QStringLiteral("machine")})
        << "nothing was written outside the hive folder";
    QDirIterator it(world.hivePath(Root::LocalMachine), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Linux file systems commonly allow 255 bytes for a name, so the names of 300 and 20003
        // units cannot be stored as they are.
        EXPECT_LE(it.fileName().size(), 255);
        EXPECT_FALSE(it.fileInfo().isSymLink());
    }
}

// The name with a NUL needs its length given: 6 units, the NUL and 5 more make 12. Built from the
// literal alone, the string would end at "before".
INSTANTIATE_TEST_SUITE_P(
    Names, RegistryHostileNames,
    ::testing::Values(HostileName{"DotDot", u".."}, HostileName{"ParentEscape", u"../../../escape"},
                      HostileName{"Slashes", u"a/b//c"}, HostileName{"Dot", u"."},
                      HostileName{"EmbeddedNul", std::u16string(u"before\0after", 12)},
                      HostileName{"ControlAndNonAscii", u"\x01\t\u00e9\u4e2d\U0001F600"},
                      HostileName{"LongerThanAFileName", std::u16string(300, u'n')},
                      HostileName{"VeryLong", std::u16string(20000, u'L') + u"/.."}),
    [](const ::testing::TestParamInfo<HostileName> &info) { return std::string(info.param.name); });

// A way to spoil a value file in place. The lambdas below capture nothing, which is what lets them
// convert to this plain function pointer.
struct Damage {
    const char *name;
    void (*apply)(const QString &valueFile);
    bool rewritable = true; // a folder in a value's place is not removed by a write
};

// The file is truncated and written directly, not through a rename, so a test can leave contents
// that the registry itself would not. The return type has to be void for ASSERT_TRUE to be usable
// here.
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

// The file has to go first, because mkpath cannot create a folder where a file has the name.
void replaceByFolder(const QString &path)
{
    QFile::remove(path);
    QDir().mkpath(path);
}

class RegistryDamagedValue : public Registry, public ::testing::WithParamInterface<Damage> {};

TEST_P(RegistryDamagedValue, ReadsAsMissingAndCanBeWrittenAgain)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey, QStringLiteral("InstallPath"), QStringLiteral("C:\\Apps\\Kelvane")));
    const QStringList files = valueFiles(world.hivePath(Root::CurrentUser));
    // Exactly one file must exist, or first() might damage something other than InstallPath.
    ASSERT_EQ(files.size(), 1);
    GetParam().apply(files.first());

    EXPECT_FALSE(RegistryWorld::readValue(Root::CurrentUser, StateKey, QStringLiteral("InstallPath")));
    if (!GetParam().rewritable)
        return;
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, StateKey, QStringLiteral("InstallPath"), QStringLiteral("D:\\Again")))
        << "a damaged value is replaced by the next write";
    EXPECT_EQ(RegistryWorld::readString(Root::CurrentUser, StateKey, QStringLiteral("InstallPath")), QStringLiteral("D:\\Again"));
}

// The damages go from wrong sizes to wrong contents to wrong kinds of entry. The flipped byte and
// the overwritten bytes 8 to 15 leave the file's size as it was, so checking the size alone would
// not reveal them. Each lambda reads the old contents before rewrite() truncates the file.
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
                   // The link's target is the untouched value file, so its contents are valid and
                   // the link itself is the only reason to read the value as missing.
                   const QString outside = QFileInfo(p).dir().filePath(QStringLiteral(".outside"));
                   QFile::rename(p, outside);
                   QFile::link(outside, p);
               }},
        Damage{"ReplacedByAFifo", [](const QString &p) {
                   // Opening a FIFO for reading normally blocks until someone opens it for
                   // writing, so a reader that treats it as an ordinary file would hang here
                   // instead of failing.
                   QFile::remove(p);
                   ASSERT_EQ(QProcess::execute(QStringLiteral("mkfifo"), {p}), 0);
               }}),
    [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

TEST_F(Registry, AFileWhereAKeyShouldBeIsNoKey)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, QStringLiteral("SOFTWARE"), QStringLiteral("V"), QStringLiteral("x")));
    QDir hive(world.hivePath(Root::LocalMachine));
    // One key was created directly below the root, so the single folder found is the one of
    // SOFTWARE, whatever its name on disk is.
    const QStringList keyFolders = hive.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(keyFolders.size(), 1);
    // Moving the folder away frees its name for the plain file that takes its place.
    ASSERT_TRUE(hive.rename(keyFolders.first(), QStringLiteral(".moved")));
    rewrite(hive.filePath(keyFolders.first()), QByteArray("not a key"));

    Key key;
    // Opening and deleting treat the file as an absent key, while creating a key below it has to
    // fail, since a folder cannot be made beneath a file.
    EXPECT_EQ(Key::open(Root::LocalMachine, u"SOFTWARE", Access::Read, key), Result::NotFound);
    EXPECT_EQ(Key::create(Root::LocalMachine, StateKey.toStdU16String(), key), Result::Failed);
    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, u"SOFTWARE"), Result::NotFound);
}

// What a writer that died before its rename leaves behind: ".t", its process id in 8 hex digits, '-'.
QString temporaryFileOf(qint64 pid)
{
    // The id is padded with zeros to eight hex digits: 4660 gives ".t00001234-", followed by the
    // fixed rest.
    return QStringLiteral(".t%1-00000000-0123456789abcdef").arg(pid, 8, 16, QLatin1Char('0'));
}

// The process id of a process that has ended (and been reaped).
qint64 endedProcessId()
{
    QProcess ended;
    ended.start(QStringLiteral("/bin/true"), {});
    // The id is read before the wait, because QProcess reports 0 once the process has finished. A
    // failed start also gives 0, which the caller rejects.
    const qint64 pid = ended.waitForStarted() ? ended.processId() : 0;
    // Waiting also reaps the child; until then its id would still belong to a zombie and look like
    // a process that exists.
    ended.waitForFinished();
    return pid;
}

TEST_F(Registry, LeftoversOfEndedProcessesGoWithTheNextWriteOfTheKey)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion"), QStringLiteral("1.0")));
    const QString keyFolder = QFileInfo(valueFiles(world.hivePath(Root::LocalMachine)).first()).path();
    const qint64 ended = endedProcessId();
    ASSERT_GT(ended, 0);
    QProcess running;
    // This process stands for another writer at work, so it has to outlive the checks below.
    running.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(running.waitForStarted());

    const QString endedFile = temporaryFileOf(ended);
    const QString runningFile = temporaryFileOf(running.processId());
    const QString ownFile = temporaryFileOf(::getpid());
    // One leftover each for an ended process, a running one and this one; they differ only in the
    // process id in the name, which is therefore what must decide their fate.
    for (const QString &name : {endedFile, runningFile, ownFile})
        rewrite(QDir(keyFolder).filePath(name), QByteArray("KRV1\x01\0\0\0", 8));
    // What a deleteTree killed while emptying the key it had moved aside leaves behind.
    const QString endedDelete = QStringLiteral(".d") + temporaryFileOf(ended);
    // The folder contains a subfolder and a file, so removing it takes a recursive delete.
    ASSERT_TRUE(QDir(keyFolder).mkpath(endedDelete + QStringLiteral("/ksub")));
    rewrite(QDir(keyFolder).filePath(endedDelete + QStringLiteral("/ksub/vvalue")), QByteArray("KRV1", 4));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion")), QStringLiteral("1.0"))
        << "leftovers are invisible to readers";
    // The four are the three temporary files and the folder of the interrupted delete.
    EXPECT_EQ(hiddenEntries(keyFolder).size(), 4) << "reading removes nothing";

    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion"), QStringLiteral("2.0")));
    EXPECT_EQ(RegistryWorld::readString(Root::LocalMachine, StateKey, QStringLiteral("InstalledVersion")), QStringLiteral("2.0"));
    // Which of the two process ids is lower differs from run to run, so the expected names are
    // sorted before they are compared.
    QStringList kept{runningFile, ownFile};
    kept.sort();
    EXPECT_EQ(hiddenEntries(keyFolder), kept)
        << "only what ended processes left goes; a running writer may still rename its own";
    running.kill();
    running.waitForFinished();
}

TEST_F(Registry, HivesLiveWhereTheEnvironmentSaysAndADeletedKeyLeavesNoFile)
{
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("A"), QStringLiteral("1")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey + QStringLiteral("\\Sub"), QStringLiteral("B"), QStringLiteral("2")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, QStringLiteral("SOFTWARE\\Orvessa\\Other"), QStringLiteral("C"), QStringLiteral("3")));
    EXPECT_TRUE(QFileInfo(world.hivePath(Root::LocalMachine)).isDir());
    // Each value has a file of its own, in the key, its subkey and the neighbouring key; after the
    // delete only the neighbour's is left.
    EXPECT_EQ(valueFiles(world.hivePath(Root::LocalMachine)).size(), 3);

    EXPECT_EQ(platform::registry::deleteTree(Root::LocalMachine, StateKey.toStdU16String()), Result::Success);
    EXPECT_EQ(valueFiles(world.hivePath(Root::LocalMachine)).size(), 1) << "nothing of the deleted key is left";
}

struct HiveRightsCase {
    const char *name;
    Root root;
    bool othersMayRead;
};

class RegistryHiveRights : public Registry, public ::testing::WithParamInterface<HiveRightsCase> {};

// HKEY_CURRENT_USER is private to its user, HKEY_LOCAL_MACHINE readable by every account.
TEST_P(RegistryHiveRights, FollowTheRootsWindowsRights)
{
    // The mask is fixed so that the rights don't depend on the shell that runs the tests; an
    // inherited 077 would take reading from others even in the machine hive.
    const mode_t savedMask = ::umask(022);
    const QString runKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    // The result is kept and asserted only after the old mask is back, because a failing ASSERT
    // returns at once and would leave the changed mask to later tests.
    const bool written = RegistryWorld::putString(GetParam().root, runKey, QStringLiteral("KelvaneMinstrove"), QStringLiteral("\"x\""));
    ::umask(savedMask);
    ASSERT_TRUE(written);
    const QString hive = world.hivePath(GetParam().root);
    QStringList entries{hive};
    QDirIterator it(hive, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    // One hive, the folders for SOFTWARE, Microsoft, Windows, CurrentVersion and Run, and one
    // value file make 7. Fewer would mean that the loop below checks less than the whole path.
    ASSERT_GE(entries.size(), 7) << "the hive, five key folders and the value";
    for (const QString &entry : entries) {
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(entry).constData(), &info), 0);
        EXPECT_EQ((info.st_mode & S_IROTH) != 0, GetParam().othersMayRead) << entry.toStdString();
        // Writing is denied to group and others under both roots; only reading differs between
        // them.
        EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << entry.toStdString();
        if (!GetParam().othersMayRead) {
            // For the private root the mask 077 also covers the group and the right to enter a
            // folder, which the check for others' reading leaves out.
            EXPECT_EQ(info.st_mode & 077, 0u) << entry.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, RegistryHiveRights,
                         ::testing::Values(HiveRightsCase{"CurrentUserForItsOwnerOnly", Root::CurrentUser, false},
                                           HiveRightsCase{"LocalMachineReadableByAll", Root::LocalMachine, true}),
                         [](const ::testing::TestParamInfo<HiveRightsCase> &info) { return std::string(info.param.name); });

TEST_F(Registry, AnotherAccountCannotReadAUsersRunEntry)
{
    const ThrowawayUser other;
    if (!other.isValid())
        GTEST_SKIP() << other.skipReason().toStdString();
    const QString runKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    // The private value is paired with one in the machine hive that the other account may read,
    // which serves as a control.
    ASSERT_TRUE(RegistryWorld::putString(Root::CurrentUser, runKey, QStringLiteral("KelvaneMinstrove"), QStringLiteral("\"x\"")));
    ASSERT_TRUE(RegistryWorld::putString(Root::LocalMachine, StateKey, QStringLiteral("InstallPath"), QStringLiteral("/opt/Kelvane")));
    ThrowawayUser::openPathToOthers(world.path(), world.path());
    QProcess probe;
    other.start(probe, QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("read"), QStringLiteral("machine"), StateKey, QStringLiteral("InstallPath")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    // The control comes first: if the other account cannot even read the machine value, a refusal
    // for the user's value would prove nothing, so the test is skipped.
    if (QString::fromUtf8(probe.readAllStandardOutput()).trimmed() != QLatin1String("Success"))
        GTEST_SKIP() << "the other account cannot run the probe from this build folder";
    other.start(probe, QStringLiteral(REGISTRY_PROBE_PATH), {QStringLiteral("read"), QStringLiteral("user"), runKey, QStringLiteral("KelvaneMinstrove")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    // The answer has to be AccessDenied, not NotFound: the entry exists and its rights are what
    // stops the read.
    EXPECT_EQ(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), QStringLiteral("AccessDenied"));
}

} // namespace
