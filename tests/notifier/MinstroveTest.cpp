#include "MinstroveWorld.h"
#include "support/OtherAccount.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"
#include "support/ThrowawayUser.h"

#include <gtest/gtest.h>


namespace {

DesktopNotification toast(const QString &title, const QString &message)
{
    return DesktopNotification::fromMinstrove(title, message);
}

// SetUp checks the world but starts nothing: the test body starts Minstrove, so it can first
// change the environment, write hives or occupy the pipe name.
class Minstrove : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef _WIN32
        GTEST_SKIP() << "this world (console session, desktop, hives, pipe namespace) has Linux stand-ins only; "
                        "under wine Minstrove.exe is run by the end-to-end tests";
#endif
        // A fatal failure in SetUp keeps the test body from running, so tests may rely on the
        // copied programs and the console session being in place.
        ASSERT_TRUE(world.isValid());
    }

    // The started line does not prove that a pipe instance exists: it is logged even when another
    // process holds the name. A client sent right after this may therefore need the retries in
    // runClient. The ASSERT leaves only this helper, and the calling test goes on after it.
    void startServing()
    {
        minstrove = world.startMinstrove();
        ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier started on pipe ") + world.pipeName()))
            << world.log().texts().join(QLatin1Char('\n')).toStdString();
    }

    // Declared before the world, so it is constructed first and still exists while the world's
    // destructor kills its processes and waits for them.
    TestApplication application;
    MinstroveWorld world;
    // Owned by the world, which kills it at the end; null until a test starts Minstrove through
    // the world.
    QProcess *minstrove = nullptr;
};

TEST_F(Minstrove, ShowsANoticeFromHalcyraAsAToast)
{
    startServing();
    // The blanks around the title must be trimmed off, while the quotes, the angle brackets, the
    // line break and the text that looks like a command line option must arrive unchanged.
    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("  Tom & <Jerry> \"it's\" "), QStringLiteral("-u critical\nline two")),
              QStringLiteral("sent"));
    ASSERT_TRUE(world.waitForToastCalls(1));
    EXPECT_EQ(world.toastCalls(), QList<DesktopNotification>{toast(QStringLiteral("Tom & <Jerry> \"it's\""),
                                                           QStringLiteral("-u critical\nline two"))});
    // The whole log is compared, so a notice that was shown must not add a line of its own.
    EXPECT_EQ(world.log().texts(), QStringList{QStringLiteral("notifier started on pipe ") + world.pipeName()});
    EXPECT_TRUE(QFile::exists(world.lockFilePath()));
}

TEST_F(Minstrove, ShowsOnlyNoticesAndReadsOneMessagePerConnection)
{
    startServing();
    // The title follows the 6000 characters, so a read that stops before the end of these 6028
    // bytes has no title and no complete JSON to show.
    const QByteArray big = "{\"message\":\"" + QByteArray(6000, 'm') + "\",\"title\":\"big\"}";
    // Six connections give three toasts. The first three are dropped: no JSON, an array instead of
    // an object, and a blank title with a message that is not a string. The fourth carries two
    // messages, of which the first alone is shown. The last shows that a message is enough when
    // the title is blank.
    const QList<QList<QByteArray>> connections = {
        {"not json"},
        {"[\"title\",\"message\"]"},
        {"{\"title\":\"   \",\"message\":5,\"type\":\"info\"}"},
        {"{\"title\":\"first\",\"message\":\"one\"}", "{\"title\":\"second\",\"message\":\"two\"}"},
        {big},
        {"{\"type\":\"info\",\"message\":\" only a message \",\"title\":\" \"}"},
    };
    // The word wrote tells that the client got its bytes into the pipe, not that Minstrove
    // accepted them, so it is expected for the dropped notices too.
    for (const QList<QByteArray> &messages : connections)
        ASSERT_TRUE(world.sendRaw(messages).contains(QLatin1String("wrote"))) << messages.first().left(40).constData();
    ASSERT_TRUE(world.waitForToastCalls(3));
    QThread::msleep(300); // a stray fourth call would show up by now
    EXPECT_EQ(world.toastCalls(), (QList<DesktopNotification>{toast(QStringLiteral("first"), QStringLiteral("one")),
                                                              toast(QStringLiteral("big"), QString(6000, QLatin1Char('m'))),
                                                              toast(QString(), QStringLiteral("only a message"))}));
    EXPECT_EQ(world.log().texts().size(), 1) << "dropped notices are not logged: " << world.log().texts().join(QLatin1Char('\n')).toStdString();
}

struct RejectedCase {
    const char *name;
    QString folder;  // where the client runs, under the world
    bool pathLogged; // false: its path does not fit the query's 260 units and stays unknown
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the one from Minstrove.
class MinstroveRejects : public Minstrove, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(MinstroveRejects, AClientThatIsNotHalcyraFromTheExpectedFolder)
{
    startServing();
    const QString elsewhere = world.path(GetParam().folder);
    // This is a copy of the same program that is accepted from the binaries folder, so the folder
    // is the one thing that can cause the rejection.
    ASSERT_TRUE(world.installClient(elsewhere));
    const QString output = world.sendRaw({"{\"title\":\"t\",\"message\":\"m\"}"}, elsewhere);
    // Takes the second word of the first output line, which is the client's process id: a line of
    // some word followed by 4321 gives 4321.
    const QString pid = output.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1);
    ASSERT_FALSE(pid.isEmpty()) << output.toStdString();
    // With an unknown path the brackets stay empty, as in "notifier rejected client process 4321
    // ()".
    const QString rejected = QStringLiteral("notifier rejected client process %1 (%2)")
                                 .arg(pid, GetParam().pathLogged ? elsewhere + QStringLiteral("/Halcyra") : QString());
    EXPECT_TRUE(world.waitForLogLine(rejected)) << world.log().texts().join(QLatin1Char('\n')).toStdString();

    // Halcyra's client refuses a pipe that this Minstrove does not own, so the accepted one is sent raw.
    EXPECT_TRUE(world.sendRaw({"{\"title\":\"after\",\"message\":\"m\"}"}).contains(QLatin1String("wrote")));
    ASSERT_TRUE(world.waitForToastCalls(1));
    // A single toast with the second title proves two things: the rejected message was not shown,
    // and one rejection does not stop Minstrove from serving the next client.
    EXPECT_EQ(world.toastCalls(), QList<DesktopNotification>{toast(QStringLiteral("after"), QStringLiteral("m"))});
    EXPECT_EQ(world.log().count(rejected), 1);
}

// The second folder differs from the expected one in case alone, and must count as a different
// folder. In the third, "Elsewhere/" and 250 letters already make 260 characters before the
// world's root and the program name are added, while the folder name itself stays below the 255
// bytes that Linux file systems commonly allow.
INSTANTIATE_TEST_SUITE_P(
    Clients, MinstroveRejects,
    ::testing::Values(RejectedCase{"HalcyraFromAnotherFolder", QStringLiteral("Elsewhere"), true},
                      RejectedCase{"HalcyraFromTheFolderSpelledInOtherCase", QStringLiteral("Common/Orvessa/Kelvane/UPDATERQUISTOR"), true},
                      RejectedCase{"PathLongerThan259Units", QStringLiteral("Elsewhere/") + QString(250, QLatin1Char('d')), false}),
    [](const ::testing::TestParamInfo<RejectedCase> &info) { return std::string(info.param.name); });

TEST_F(Minstrove, AcceptsHalcyraFromTheRegisteredHomeSpelledWithOtherSeparatorsAndBlanks)
{
    {
        ScopedEnvironment env;
        // Points the registry of the test process at the same hive folder that the world gives to
        // Minstrove, so the values written below are the ones Minstrove reads.
        env.set("PLATFORM_REGISTRY_MACHINE", QFile::encodeName(world.path(QStringLiteral("hives/machine"))));
        const QString key = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");
        // For a root of /tmp/w this gives a blank, \tmp\w\Common\Orvessa\Kelvane\UpdaterQuistor,
        // two backslashes and another blank. It still has to match the folder the client really
        // runs from.
        const QString home = QStringLiteral(" ") + world.binariesFolder().replace(QLatin1Char('/'), QLatin1Char('\\')) + QStringLiteral("\\\\ ");
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, key, QStringLiteral("InstallPath"),
                                             world.path(QStringLiteral("Kelvane"))));
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, key, QStringLiteral("UpdaterHome"), home));
    }
    // Started after the block, when both registry values are in place.
    startServing();
    EXPECT_TRUE(world.sendRaw({"{\"title\":\"t\",\"message\":\"m\"}"}).contains(QLatin1String("wrote")));
    ASSERT_TRUE(world.waitForToastCalls(1)) << world.log().texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(world.toastCalls(), QList<DesktopNotification>{toast(QStringLiteral("t"), QStringLiteral("m"))});
}

TEST_F(Minstrove, ASecondInstanceOfTheAccountExitsAtOnceAndSilently)
{
    startServing();
    QProcess *second = world.startMinstrove();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    // The one line is the first instance's started line, so the second wrote nothing.
    EXPECT_EQ(world.log().texts().size(), 1);
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    // The second instance must not take the lock file away when it exits, as the first one still
    // relies on it.
    EXPECT_TRUE(QFile::exists(world.lockFilePath()));
    EXPECT_EQ(world.send(QStringLiteral("success"), QStringLiteral("still"), QStringLiteral("served")), QStringLiteral("sent"));
}

TEST_F(Minstrove, WithoutASessionItLogsOnceAndKeepsItsLock)
{
    // Must come before the start, because the world hands its environment to a process when it
    // starts it. The second instance below lacks the session as well.
    world.environment().remove(QStringLiteral("XDG_SESSION_ID"));
    minstrove = world.startMinstrove();
    ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier startup failed: session id unavailable")));
    // The second instance exits with 0 and adds no log line, which shows that the first keeps the
    // lock although it cannot serve.
    QProcess *second = world.startMinstrove();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    EXPECT_EQ(world.log().texts(), QStringList{QStringLiteral("notifier startup failed: session id unavailable")});
}

TEST_F(Minstrove, APipeNameHeldByAnotherProcessStopsTheListenerForGood)
{
    QProcess *holder = world.start(QStringLiteral(PIPE_PROBE_PATH), {QStringLiteral("serve"), world.pipeName(), QStringLiteral("1")});
    // The probe's first output is the sign to go on; Minstrove must not start before the name is
    // taken.
    ASSERT_TRUE(holder->waitForReadyRead(10000));
    startServing();
    EXPECT_TRUE(world.waitForLogLine(QStringLiteral("notifier pipe creation failed")));
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    // From here on the name is free, so a listener that retried would succeed and the send below
    // would no longer fail.
    holder->kill();
    holder->waitForFinished();
    QThread::msleep(300); // no second attempt follows
    EXPECT_EQ(world.log().count(QStringLiteral("notifier pipe creation failed")), 1);
    // This outcome is one that runClient tries again, so the answer comes after 20 attempts with
    // 50 ms pauses, at least a second in all.
    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")),
              QStringLiteral("failed Update notifier pipe is not available."));
}

TEST_F(Minstrove, AClientWithoutAdministratorRightsCannotOpenThePipe)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    startServing();
    // The temporary world must be open to the other user for it to find its session and program.
    for (QString folder = world.binariesFolder(); folder.startsWith(world.path(QString())); folder = QFileInfo(folder).path())
        QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(world.path(QString()), QFile::permissions(world.path(QString())) | QFile::ReadOther | QFile::ExeOther);
    for (const QString &folder : {QStringLiteral("run"), QStringLiteral("run/seats")})
        QFile::setPermissions(world.path(folder), QFile::permissions(world.path(folder)) | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(world.path(QStringLiteral("run/seats/seat0")), QFile::permissions(world.path(QStringLiteral("run/seats/seat0"))) | QFile::ReadOther);

    // Clearing the groups matters as much as changing the user, since a supplementary group kept
    // from the test's account could still grant access. This start bypasses runClient, so there is
    // no retry.
    QProcess *asNobody = world.start(QStringLiteral("setpriv"),
                                     {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                      QDir(world.binariesFolder()).filePath(QStringLiteral("Halcyra")), QStringLiteral("send"),
                                      QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")});
    ASSERT_TRUE(asNobody->waitForFinished(20000));
    const QString output = QString::fromUtf8(asNobody->readAllStandardOutput()).trimmed();
    // Any other output means the client never got to try the pipe. An output of "sent" is let
    // through on purpose, so that the comparison below fails on it.
    if (!output.startsWith(QLatin1String("failed")) && output != QLatin1String("sent"))
        GTEST_SKIP() << "nobody cannot run the client from this folder: " << asNobody->readAllStandardError().constData();
    // This differs from the message for a missing pipe: the pipe is there, but this account may
    // not open it.
    EXPECT_EQ(output, QStringLiteral("failed Failed to connect to the update notifier pipe."));
    EXPECT_EQ(world.log().texts().size(), 1) << "the server never saw the client";
    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")), QStringLiteral("sent"));
    ASSERT_TRUE(world.waitForToastCalls(1));
    EXPECT_EQ(world.toastCalls().size(), 1);
}

struct ToastCase {
    const char *name;
    DesktopNotifications::Options desktop;
    QList<QPair<QString, QString>> notices; // title and message, sent one after another
    QList<DesktopNotification> shown;
};

// Has a world of its own instead of the one in Minstrove, because the desktop options must be
// given to the constructor. The parameter is already set when the fixture's members are built.
class MinstroveToasts : public ::testing::TestWithParam<ToastCase>
{
protected:
    TestApplication application;
    MinstroveWorld world{GetParam().desktop};
};

// The notification server gets each notice as it was sent, in the order it came, with the body
// escaped only for a server that reads it as markup.
TEST_P(MinstroveToasts, ShowWhatTheyWereSentInOrder)
{
#ifdef _WIN32
    GTEST_SKIP() << "desktop notifications over D-Bus are Linux's toast; the Windows toast's PowerShell has tests "
                    "of its own";
#endif
    const ToastCase &row = GetParam();
    ASSERT_TRUE(world.isValid()) << world.desktop().errorText().toStdString();
    world.startMinstrove();
    ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier started on pipe ") + world.pipeName()));
    // send returns after the client has ended, so the notices are sent strictly one after another
    // and the order of the toasts can be compared.
    for (const auto &[title, message] : row.notices)
        ASSERT_EQ(world.send(QStringLiteral("info"), title, message), QStringLiteral("sent")) << title.toStdString();
    ASSERT_TRUE(world.waitForToastCalls(int(row.shown.size())));
    QThread::msleep(300); // a stray further call would show up by now
    EXPECT_EQ(world.toastCalls(), row.shown);
}

// Read as escapes, the \n, \t and \x in this path would turn into other characters, so any
// unescaping on the way shows.
const QString path = QStringLiteral("C:\\new\\temp\\x.exe");
// Serves as both title and message, which shows that a markup server gets the body escaped and the
// summary as plain text.
const QString markup = QStringLiteral("Tom & <b>Jerry</b> \"x\"");

INSTANTIATE_TEST_SUITE_P(
    Notices, MinstroveToasts,
    ::testing::Values(
        ToastCase{"BlankTitleShownWithAnEmptySummary", {}, {{QStringLiteral("   "), QStringLiteral("only a message")}},
                  {toast(QString(), QStringLiteral("only a message"))}},
        ToastCase{"BackslashesStayAsSent", {}, {{path, path}}, {toast(path, path)}},
        ToastCase{"MarkupTakenAsTextByAPlainServer", {}, {{markup, markup}}, {toast(markup, markup)}},
        ToastCase{"BodyEscapedForAMarkupServer", {true, 0}, {{markup, markup}},
                  {toast(markup, QStringLiteral("Tom &amp; &lt;b&gt;Jerry&lt;/b&gt; &quot;x&quot;"))}},
        ToastCase{"OrderKeptWhileTheServerIsSlowToAnswer", {false, 1500},
                  {{QStringLiteral("one"), QStringLiteral("1")}, {QStringLiteral("two"), QStringLiteral("2")},
                   {QStringLiteral("three"), QStringLiteral("3")}},
                  {toast(QStringLiteral("one"), QStringLiteral("1")), toast(QStringLiteral("two"), QStringLiteral("2")),
                   toast(QStringLiteral("three"), QStringLiteral("3"))}}),
    [](const ::testing::TestParamInfo<ToastCase> &info) { return std::string(info.param.name); });

struct AccountCase {
    const char *name;
    bool accountOwnsSession; // logind records the account for the console session
    QString outcome;         // what Halcyra's client says
};

class MinstroveOfAnotherAccount : public Minstrove, public ::testing::WithParamInterface<AccountCase>
{
protected:
    // The world kills only what it started itself. This body runs before any member is destroyed,
    // so the process is gone before the account and the temporary folder are.
    ~MinstroveOfAnotherAccount() override
    {
        ours.kill();
        ours.waitForFinished();
    }

    ThrowawayUser other;
    QProcess ours;
};

// The genuine Minstrove, run by another account with the console session in its environment,
// serves the session's pipe name; Halcyra (root) tells the session's user's Minstrove from it.
TEST_P(MinstroveOfAnotherAccount, ServesTheConsoleSessionOnlyWhenTheAccountIsItsUser)
{
    if (!other.isValid())
        GTEST_SKIP() << other.skipReason().toStdString();
    if (GetParam().accountOwnsSession) {
        // Recorded before Minstrove starts; without it the account is not the user of the console
        // session and the client must refuse its pipe.
        ASSERT_TRUE(world.console().recordSession(MinstroveWorld::kSession, other.uid()));
    }
    const QString logs = world.path(QStringLiteral("ProgramData/Orvessa/Kelvane/Logs"));
    ASSERT_TRUE(QDir().mkpath(logs));
    QFile::setPermissions(logs, QFile::Permissions(0x7777)); // the account writes the shared log
    ThrowawayUser::openPathToOthers(logs, world.path(QString()));
    ThrowawayUser::openPathToOthers(world.binariesFolder(), world.path(QString()));
    ThrowawayUser::openPathToOthers(world.path(QStringLiteral("run/sessions")), world.path(QString()));
    // Minstrove keeps its lock under XDG_DATA_HOME, so the account needs a folder there that it
    // can write to.
    const QString ownData = world.path(QStringLiteral("OtherUserData"));
    ASSERT_TRUE(other.makeOwnFolder(ownData));

    // A copy, so the clients that the world runs keep their own XDG_DATA_HOME.
    QProcessEnvironment environment = world.environment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), ownData);
    ours.setProcessEnvironment(environment);
    other.start(ours, world.minstrovePath());
    // Expected in both cases: Minstrove serves the pipe name either way, and it is the client that
    // refuses a pipe with the wrong owner.
    ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier started on pipe ") + world.pipeName()))
        << "the account's Minstrove did not start: " << ours.readAllStandardError().constData();

    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")), GetParam().outcome);
    if (GetParam().accountOwnsSession) {
        ASSERT_TRUE(world.waitForToastCalls(1)) << world.log().texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(world.toastCalls(), QList<DesktopNotification>{toast(QStringLiteral("t"), QStringLiteral("m"))});
    } else {
        QThread::msleep(300); // a toast would show up by now
        EXPECT_TRUE(world.toastCalls().isEmpty());
    }
    EXPECT_EQ(world.log().texts().filter(QStringLiteral("rejected")), QStringList()) << "Minstrove knew its client";
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, MinstroveOfAnotherAccount,
    ::testing::Values(AccountCase{"NotTheSessionsUserGetsNothing", false,
                                  QStringLiteral("failed The notifier pipe owner could not be authenticated.")},
                      AccountCase{"TheSessionsOwnUserShowsTheNotice", true, QStringLiteral("sent")}),
    [](const ::testing::TestParamInfo<AccountCase> &info) { return std::string(info.param.name); });

} // namespace
