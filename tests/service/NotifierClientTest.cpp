/*
 * Sends notifications through NotifierClient to a real server process and checks what arrives and
 * which pipe owners are turned away. The fixture points the registry, the pipe namespace, the
 * logind folder and CommonProgramFiles at temporary places. A test then names the console session,
 * starts a copy of the pipe probe, calls sendMessage in its own process and reads the probe's
 * standard output to learn what the server saw. Session and server must both be in place before
 * sendMessage. The parameterised suites vary the server's folder, name, path length and account.
 */
#include "core/NotifierEndpoint.h"
#include "service/NotifierClient.h"
#include "support/FakeConsoleSession.h"
#include "support/QtPrinting.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"
#include "support/ThrowawayUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <memory>
#include <utility>

namespace {

using UpdateCore::NotifierClient;
using UpdateCore::NotifierMessage;

// Tests that move the expected binaries folder write InstallPath and UpdaterHome below this key.
// Where nothing is written, the default folder below CommonProgramFiles applies.
const QString StateKey = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");

// A temporary world for the client: registry hives, a pipe namespace of its own, a logind folder
// whose seat0 names the console session, and a CommonProgramFiles folder below which the default
// binaries folder lies. The pipe server is the pipe probe, copied to where a Minstrove would be.
class NotifierClientWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(registry.isValid());
        ASSERT_TRUE(dir.isValid());
        // The process id keeps two test programs running at the same time from meeting on one pipe
        // name. The probe inherits the variable as a child process, so both ends use the same
        // namespace.
        env.set("PLATFORM_PIPE_NAMESPACE", QByteArray("notifier-client-test-") + QByteArray::number(qint64(::getpid())));
        env.set("PLATFORM_LOGIND_RUNTIME_DIR", QFile::encodeName(console.runtimeFolder()));
        env.set("CommonProgramFiles", QFile::encodeName(dir.filePath(QStringLiteral("common"))));
        // The login session of whoever runs the tests must not reach the client, or it could serve
        // as a fallback in tests that stage none.
        env.unset("XDG_SESSION_ID");
        ASSERT_TRUE(console.isValid());
    }

    // Has to agree with the CommonProgramFiles value given in SetUp. The folder does not exist
    // until a test creates it.
    QString defaultBinariesFolder() const { return dir.filePath(QStringLiteral("common/Orvessa/Kelvane/UpdaterQuistor")); }

    // A failed assertion in a void helper leaves the helper alone: the failure is recorded, but
    // the calling test runs on.
    void setConsoleSession(const QByteArray &active) { ASSERT_TRUE(console.setConsole(active)); }

    // Starts the probe as <folder>/<name>, serving one connection on the pipe of the session.
    // name is without the system's executable suffix.
    void startServer(const QString &folder, quint32 session, const QString &name = QStringLiteral("Minstrove"))
    {
        // QFile::copy neither creates folders nor overwrites a file, so the folder comes first,
        // and the same folder and name can be used once per test.
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString copy = QDir(folder).filePath(UpdateCore::programExecutableName(name));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PIPE_PROBE_PATH), copy));
        server = std::make_unique<QProcess>();
        server->start(copy, {QStringLiteral("serve"), UpdateCore::notifierPipeName(session), QStringLiteral("1")});
        ASSERT_TRUE(server->waitForStarted());
        // The probe prints this once it serves the pipe. Without the wait the client could come
        // too early, and it does not wait for a pipe that does not exist.
        ASSERT_EQ(serverLine(), QStringLiteral("ready"));
    }

    // Collects output until a whole line is there. The ten seconds apply to each wait, not to the
    // line as a whole. On a time-out or the end of the process the result is a null string, so a
    // comparison with expected text fails and the test does not hang.
    QString serverLine()
    {
        while (!server->canReadLine()) {
            if (!server->waitForReadyRead(10000))
                return QString();
        }
        return QString::fromUtf8(server->readLine()).trimmed();
    }

    // What the server read from its one client: the payload, or "read <result>".
    QString receivedByServer()
    {
        // The probe first names the process id of its client, which is this process because
        // sendMessage runs here. The method uses up two lines of output, so it is called once per
        // connection.
        if (serverLine() != QStringLiteral("client %1").arg(::getpid()))
            return QStringLiteral("<no client>");
        const QString line = serverLine();
        // The payload comes in hex, so line breaks and non-ASCII bytes in it cannot disturb the
        // reading by lines. The prefix is 8 characters long: "message 7b7d" gives "{}".
        if (line.startsWith(QLatin1String("message ")))
            return QString::fromUtf8(QByteArray::fromHex(line.mid(8).toLatin1()));
        return line;
    }

    RegistryWorld registry;
    // Stands before console, whose initialiser asks it for a path.
    QTemporaryDir dir;
    FakeConsoleSession console{dir.filePath(QStringLiteral("run"))};
    ScopedEnvironment env;
    // Declared last and so destroyed first: the QProcess destructor kills a probe that still runs
    // before the environment is restored and the folder with its executable is removed.
    std::unique_ptr<QProcess> server;
};

TEST_F(NotifierClientWorld, SendsTheCompactPayloadToMinstroveOfTheConsoleSession)
{
    setConsoleSession("1");
    startServer(defaultBinariesFolder(), 1);
    // Starts with text, so that the check below shows a successful send clearing it.
    QString error = QStringLiteral("stale");
    EXPECT_TRUE(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("Update available"),
                                             QStringLiteral("Kelvane 2.0 will be installed.")},
                                            &error, 3000));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    // No blanks and the keys in alphabetical order, as Qt writes a QJsonObject in compact form.
    // The caller never passes session_id: the client adds the session it found, as a number.
    EXPECT_EQ(receivedByServer(), QStringLiteral("{\"message\":\"Kelvane 2.0 will be installed.\",\"session_id\":1,"
                                                 "\"title\":\"Update available\",\"type\":\"info\"}"));
}

TEST_F(NotifierClientWorld, EscapesAsQtsJsonWriterAndKeepsOtherCharactersInUtf8)
{
    setConsoleSession("1");
    startServer(defaultBinariesFolder(), 1);
    // Quote, backslash, line feed, tab and U+0001 have to be escaped in JSON, while the slash and
    // the accented letters stay as they are.
    const QString title = QStringLiteral("Say \"hi\" \\ a/b\nnext\t\u0001 Mis\u00e0 \u00e0 jour");
    // Also covers an empty message, which is still sent as an empty string, and a null error
    // pointer.
    EXPECT_TRUE(NotifierClient::sendMessage({QStringLiteral("error"), title, QStringLiteral("")}, nullptr, 3000));
    // Compared as bytes, with \xc3\xa0 for the accented letter. The blank after it ends the hex
    // escape; a hex digit in that place would be read as part of it.
    EXPECT_EQ(receivedByServer().toUtf8(),
              QByteArray("{\"message\":\"\",\"session_id\":1,\"title\":\"Say \\\"hi\\\" \\\\ a/b\\nnext\\t\\u0001 Mis\xc3\xa0 \xc3\xa0 jour\","
                         "\"type\":\"error\"}"));
}

#ifdef Q_OS_WIN
const char NoConsoleUnderWine[] = "wine always has console session 1: a machine without one cannot be staged";
#endif

TEST_F(NotifierClientWorld, WithoutConsoleSessionTheOwnSessionIsUsed)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << NoConsoleUnderWine;
#endif
    // "c1" is no number and so cannot become part of a pipe name, which leaves the client with its
    // own session from XDG_SESSION_ID.
    setConsoleSession("c1");
    ASSERT_TRUE(console.recordSession(5, FakeConsoleSession::ownUserId()));
    env.set("XDG_SESSION_ID", "5");
    startServer(defaultBinariesFolder(), 5);
    QString error;
    EXPECT_TRUE(NotifierClient::sendMessage({QStringLiteral("restart"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000))
        << error.toStdString();
    EXPECT_TRUE(receivedByServer().contains(QLatin1String("\"session_id\":5,")));
}

TEST_F(NotifierClientWorld, FailsWithoutAnySession)
{
#ifdef Q_OS_WIN
    GTEST_SKIP() << NoConsoleUnderWine;
#endif
    // SetUp has removed XDG_SESSION_ID, so with no console session either there is nothing to fall
    // back on. No server is started, since the client has no pipe name to try.
    setConsoleSession("");
    QString error;
    EXPECT_FALSE(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000));
    EXPECT_EQ(error, QStringLiteral("No interactive Windows session is available for notifications."));
}

TEST_F(NotifierClientWorld, FailsAtOnceWhenMinstroveDoesNotServeTheSession)
{
    setConsoleSession("2");
    startServer(defaultBinariesFolder(), 3); // another session's pipe
    QString error;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000));
    // The limit lies below the 3000 ms passed to sendMessage, so a client that sat out its
    // time-out would fail here.
    EXPECT_LT(timer.elapsed(), 2500) << "a pipe that does not exist is not waited for";
    EXPECT_EQ(error, QStringLiteral("Update notifier pipe is not available."));
    // The same failure without an error pointer, which callers may leave null.
    EXPECT_FALSE(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, nullptr, 3000));
}

#ifdef Q_OS_WIN
// Decides whether "home" and "/HOME" name one folder in the owner cases below.
constexpr bool caseInsensitiveFileSystem = true;
#else
constexpr bool caseInsensitiveFileSystem = false;
#endif

// One server and the configuration it meets. Server folder and registry value are set separately,
// so a mismatch can come from either side.
struct OwnerCase {
    const char *name;
    const char *serverFolder;  // below the temporary folder
    const char *serverName;
    const char *updaterHome;   // registry value; empty: none, the default folder applies
    bool accepted;
};

class NotifierPipeOwner : public NotifierClientWorld, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(NotifierPipeOwner, IsAcceptedOnlyAsMinstroveInTheExpectedFolder)
{
    const OwnerCase &row = GetParam();
    // An empty string begins with its NUL, so such rows leave the registry untouched.
    if (*row.updaterHome) {
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, StateKey, QStringLiteral("InstallPath"),
                                             dir.filePath(QStringLiteral("app"))));
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, StateKey, QStringLiteral("UpdaterHome"),
                                             QString(dir.path() + QLatin1String(row.updaterHome)).replace(QLatin1Char('/'), QLatin1Char('\\'))));
    }
    setConsoleSession("1");
    startServer(dir.filePath(QLatin1String(row.serverFolder)), 1, QLatin1String(row.serverName));
    QString error;
    const bool sent = NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000);
    EXPECT_EQ(sent, row.accepted);
    if (row.accepted) {
        EXPECT_TRUE(receivedByServer().startsWith(QLatin1String("{\"message\"")));
    } else {
        EXPECT_EQ(error, QStringLiteral("The notifier pipe owner could not be authenticated."));
        // receivedByServer gets this far only if the probe reported the client's connection. The
        // client therefore did connect, looked at the owner and hung up before writing.
        EXPECT_EQ(receivedByServer(), QStringLiteral("read BrokenPipe")) << "nothing written";
    }
}

// The second and third rows each change one thing in the accepted first row, the folder or the
// program name. The others set UpdaterHome; the last shows that it replaces the default folder and
// is no second place to look.
INSTANTIATE_TEST_SUITE_P(
    Owners, NotifierPipeOwner,
    ::testing::Values(OwnerCase{"MinstroveInTheDefaultFolder", "common/Orvessa/Kelvane/UpdaterQuistor", "Minstrove", "", true},
                      OwnerCase{"MinstroveInAnotherFolder", "elsewhere", "Minstrove", "", false},
                      OwnerCase{"AnotherProgramInTheDefaultFolder", "common/Orvessa/Kelvane/UpdaterQuistor", "Notifier", "", false},
                      OwnerCase{"MinstroveInUpdaterHomeWithOtherSeparatorsAndBlanks", "home", "Minstrove", "//home/ ", true},
                      // Another folder here, where names keep their case; the same one on Windows.
                      OwnerCase{"MinstroveInUpdaterHomeSpelledInOtherCase", "home", "Minstrove", "/HOME", caseInsensitiveFileSystem},
                      OwnerCase{"DefaultFolderWhenUpdaterHomeNamesAnother", "common/Orvessa/Kelvane/UpdaterQuistor", "Minstrove", "/home", false}),
    [](const ::testing::TestParamInfo<OwnerCase> &info) { return std::string(info.param.name); });

// Windows reads the server's image path into 260 UTF-16 units, its terminating NUL included.
class LongServerPath : public NotifierClientWorld, public ::testing::WithParamInterface<std::pair<int, bool>> {};

// Builds a folder that makes the server's full path exactly length units long, names it as
// UpdaterHome and starts the server there. Folder and name therefore match in both rows, and only
// the length can decide.
TEST_P(LongServerPath, IsAcceptedOnlyWhenItFitsTheImagePathBuffer)
{
    const auto [length, accepted] = GetParam();
#ifdef Q_OS_WIN
    if (length >= 260)
        GTEST_SKIP() << "Windows starts no program from a path of 260 units or more, so no server can have one";
#endif
    const QString name = UpdateCore::programExecutableName(QStringLiteral("Minstrove"));
    QString folder = dir.path();
    // What is left for the added folders after the temporary folder, the separator before the name
    // and the name itself. With a folder of 20 characters, a name of 9 and length 259 that is 259
    // - 20 - 1 - 9 = 229, filled by "/" and 200 letters, then "/" and 27 letters.
    const int padding = length - int(folder.size()) - 1 - int(name.size());
    ASSERT_GT(padding, 2);
    // Components of at most 200 characters, so that every one is a valid file name.
    for (int left = padding; left > 0;) {
        int component = qMin(left - 1, 200);
        // With 202 units left, a component of 200 would leave 1, room for a separator without a
        // name. Taking 199 leaves 2, enough for "/p".
        if (left - component - 1 == 1) // a lone separator would be cleaned away
            --component;
        folder += QLatin1Char('/') + QString(component, QLatin1Char('p'));
        left -= component + 1;
    }
    // Guards the arithmetic above: a path of any other length would test the wrong side of the
    // limit.
    ASSERT_EQ(QDir(folder).filePath(name).size(), length);
    ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, StateKey, QStringLiteral("InstallPath"),
                                         dir.filePath(QStringLiteral("app"))));
    ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, StateKey, QStringLiteral("UpdaterHome"), folder));
    setConsoleSession("1");
    startServer(folder, 1);
    QString error;
    EXPECT_EQ(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000),
              accepted)
        << error.toStdString();
    if (!accepted) {
        EXPECT_EQ(error, QStringLiteral("The notifier pipe owner could not be authenticated."));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongServerPath,
                         ::testing::Values(std::make_pair(259, true), std::make_pair(260, false)),
                         [](const ::testing::TestParamInfo<std::pair<int, bool>> &info) {
                             return info.param.second ? std::string("FitsWith259Units") : std::string("RefusedFrom260Units");
                         });

// An empty CommonProgramFiles counts as unset and makes way for ProgramFiles. Backslashes become
// slashes and dot parts are resolved, so "/srv/programs/./x/.." ends as "/srv/programs".
TEST(QuistorBinariesRoot, FollowsCommonProgramFilesThenProgramFiles)
{
    ScopedEnvironment env;
    env.set("CommonProgramFiles", "C:\\Program Files\\Common Files");
    EXPECT_EQ(UpdateCore::quistorBinariesRootPath(), QStringLiteral("C:/Program Files/Common Files/Orvessa/Kelvane/UpdaterQuistor"));
    env.set("CommonProgramFiles", "");
    env.set("ProgramFiles", "/srv/programs/./x/..");
    EXPECT_EQ(UpdateCore::quistorBinariesRootPath(), QStringLiteral("/srv/programs/Orvessa/Kelvane/UpdaterQuistor"));
    // 4294967294 does not fit a signed 32-bit integer, so the session has to be printed as an
    // unsigned number.
    EXPECT_EQ(UpdateCore::notifierPipeName(4294967294u), QStringLiteral("\\\\.\\pipe\\Kelvane.Minstrove.4294967294"));
}

enum class Serving {
    Directly,           // the other account runs Minstrove (or what passes for it) itself
    HandedToMinstrove,  // a process of the other account makes the pipe listen, leaves the socket
                        // to a child and becomes Minstrove
};

struct AccountCase {
    const char *name;
    Serving serving;
    bool accountOwnsSession; // logind records the other account for the console session
    bool accepted;
};

class NotifierPipeOfAnotherAccount : public NotifierClientWorld, public ::testing::WithParamInterface<AccountCase>
{
protected:
    // The member other is destroyed before the base class and its server. The process of that
    // account is therefore ended and waited for here, while the account still exists.
    ~NotifierPipeOfAnotherAccount() override
    {
        if (server) {
            server->kill();
            server->waitForFinished();
        }
        server.reset();
    }

    ThrowawayUser other;
};

// Minstrove in the binaries folder serves a session only as the user whom logind records for it,
// and until the client has made sure of that it hands the server nothing, not even its executable.
TEST_P(NotifierPipeOfAnotherAccount, IsServedOnlyByTheSessionsUser)
{
    if (!other.isValid())
        GTEST_SKIP() << other.skipReason().toStdString();
    const AccountCase &row = GetParam();
    setConsoleSession("1");
    if (row.accountOwnsSession) {
        ASSERT_TRUE(console.recordSession(1, other.uid()));
    }
    const QString minstrove = QDir(defaultBinariesFolder()).filePath(UpdateCore::programExecutableName(QStringLiteral("Minstrove")));
    ASSERT_TRUE(QDir().mkpath(defaultBinariesFolder()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(PIPE_PROBE_PATH), minstrove));
    // QTemporaryDir makes its folder accessible to its owner alone, so the other account could not
    // reach the executable without this.
    ThrowawayUser::openPathToOthers(defaultBinariesFolder(), dir.path());

    const QString pipe = UpdateCore::notifierPipeName(1);
    server = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The server claims session 1 in its own environment in all the rows. Two of them are refused
    // nonetheless, so the claim does not count without the logind record.
    environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("1"));
    server->setProcessEnvironment(environment);
    // Either way a program of the right name in the right folder ends up behind the pipe. In the
    // second way the pipe was made by a process that ran another image at the time.
    if (row.serving == Serving::Directly)
        other.start(*server, minstrove, {QStringLiteral("serve"), pipe, QStringLiteral("1")});
    else
        other.start(*server, QStringLiteral(PIPE_PROBE_PATH), {QStringLiteral("serve-then-exec"), pipe, minstrove, QStringLiteral("idle")});
    ASSERT_TRUE(server->waitForStarted());
    // Any other answer, an empty one after a time-out included, means that the other account could
    // not run the probe here, which is a reason to skip and not a failure.
    const QString ready = serverLine();
    if (ready != QLatin1String("ready"))
        GTEST_SKIP() << "the other account cannot run the probe: " << ready.toStdString();

    QString error;
    EXPECT_EQ(NotifierClient::sendMessage({QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")}, &error, 3000), row.accepted)
        << error.toStdString();
    if (row.accepted) {
        const QString received = receivedByServer();
        EXPECT_TRUE(received.startsWith(QLatin1String("{\"message\""))) << received.toStdString();
        // Once accepted, the server also learns the client's executable, here the test program
        // itself. The probe prints this line after the payload, so receivedByServer has to be
        // called first.
        EXPECT_EQ(serverLine(), QStringLiteral("image ") + QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    } else {
        EXPECT_EQ(error, QStringLiteral("The notifier pipe owner could not be authenticated."));
        // Neither a payload nor the client's executable: a server that may not look at a root
        // client's process drops one that leaves without a message, after its second of grace.
        EXPECT_FALSE(server->waitForReadyRead(2000)) << server->readAll().constData();
    }
}

// The first and last rows differ in the logind record alone, and that turns refusal into
// acceptance.
INSTANTIATE_TEST_SUITE_P(
    Accounts, NotifierPipeOfAnotherAccount,
    ::testing::Values(AccountCase{"MinstroveOfAnotherAccount", Serving::Directly, false, false},
                      AccountCase{"PipeHandedToMinstroveOfAnotherAccount", Serving::HandedToMinstrove, false, false},
                      AccountCase{"MinstroveOfTheSessionsOwnAccount", Serving::Directly, true, true}),
    [](const ::testing::TestParamInfo<AccountCase> &info) { return std::string(info.param.name); });

} // namespace
