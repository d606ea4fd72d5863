#include "MinstroveWorld.h"
#include "support/OtherAccount.h"
#include "support/RegistryWorld.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const QString AppUserModelId = QStringLiteral("Orvessa.Kelvane.Minstrove");

QStringList toast(const QString &title, const QString &message)
{
    return {QStringLiteral("-a"), AppUserModelId, QStringLiteral("--"), title, message};
}

class Minstrove : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(world.isValid()); }

    void startServing()
    {
        minstrove = world.startMinstrove();
        ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier started on pipe ") + world.pipeName()))
            << world.log().texts().join(QLatin1Char('\n')).toStdString();
    }

    TestApplication application;
    MinstroveWorld world;
    QProcess *minstrove = nullptr;
};

TEST_F(Minstrove, ShowsANoticeFromHalcyraAsAToast)
{
    startServing();
    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("  Tom & <Jerry> \"it's\" "), QStringLiteral("-u critical\nline two")),
              QStringLiteral("sent"));
    ASSERT_TRUE(world.waitForToastCalls(1));
    EXPECT_EQ(world.toastCalls(), QList<QStringList>{toast(QStringLiteral("Tom & <Jerry> \"it's\""),
                                                           QStringLiteral("-u critical\nline two"))});
    EXPECT_EQ(world.log().texts(), QStringList{QStringLiteral("notifier started on pipe ") + world.pipeName()});
    EXPECT_TRUE(QFile::exists(world.lockFilePath()));
}

TEST_F(Minstrove, ShowsOnlyNoticesAndReadsOneMessagePerConnection)
{
    startServing();
    const QByteArray big = "{\"message\":\"" + QByteArray(6000, 'm') + "\",\"title\":\"big\"}";
    const QList<QList<QByteArray>> connections = {
        {"not json"},
        {"[\"title\",\"message\"]"},
        {"{\"title\":\"   \",\"message\":5,\"type\":\"info\"}"},
        {"{\"title\":\"first\",\"message\":\"one\"}", "{\"title\":\"second\",\"message\":\"two\"}"},
        {big},
        {"{\"type\":\"info\",\"message\":\" only a message \",\"title\":\" \"}"},
    };
    for (const QList<QByteArray> &messages : connections)
        ASSERT_TRUE(world.sendRaw(messages).contains(QLatin1String("wrote"))) << messages.first().left(40).constData();
    ASSERT_TRUE(world.waitForToastCalls(3));
    QThread::msleep(300); // a stray fourth call would show up by now
    // Toasts run side by side, so their calls may land in any order.
    QList<QStringList> calls = world.toastCalls();
    std::sort(calls.begin(), calls.end(), [](const QStringList &a, const QStringList &b) { return a.at(3) < b.at(3); });
    EXPECT_EQ(calls, (QList<QStringList>{toast(QString(), QStringLiteral("only a message")),
                                         toast(QStringLiteral("big"), QString(6000, QLatin1Char('m'))),
                                         toast(QStringLiteral("first"), QStringLiteral("one"))}));
    EXPECT_EQ(world.log().texts().size(), 1) << "dropped notices are not logged: " << world.log().texts().join(QLatin1Char('\n')).toStdString();
}

struct RejectedCase {
    const char *name;
    QString folder;  // where the client runs, under the world
    bool pathLogged; // false: its path does not fit the query's 260 units and stays unknown
};

class MinstroveRejects : public Minstrove, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(MinstroveRejects, AClientThatIsNotHalcyraFromTheExpectedFolder)
{
    startServing();
    const QString elsewhere = world.path(GetParam().folder);
    ASSERT_TRUE(world.installClient(elsewhere));
    const QString output = world.sendRaw({"{\"title\":\"t\",\"message\":\"m\"}"}, elsewhere);
    const QString pid = output.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1);
    ASSERT_FALSE(pid.isEmpty()) << output.toStdString();
    const QString rejected = QStringLiteral("notifier rejected client process %1 (%2)")
                                 .arg(pid, GetParam().pathLogged ? elsewhere + QStringLiteral("/Halcyra") : QString());
    EXPECT_TRUE(world.waitForLogLine(rejected)) << world.log().texts().join(QLatin1Char('\n')).toStdString();

    // Halcyra's client refuses a pipe that this Minstrove does not own, so the accepted one is sent raw.
    EXPECT_TRUE(world.sendRaw({"{\"title\":\"after\",\"message\":\"m\"}"}).contains(QLatin1String("wrote")));
    ASSERT_TRUE(world.waitForToastCalls(1));
    EXPECT_EQ(world.toastCalls(), QList<QStringList>{toast(QStringLiteral("after"), QStringLiteral("m"))});
    EXPECT_EQ(world.log().count(rejected), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MinstroveRejects,
    ::testing::Values(RejectedCase{"HalcyraFromAnotherFolder", QStringLiteral("Elsewhere"), true},
                      RejectedCase{"PathLongerThan259Units", QStringLiteral("Elsewhere/") + QString(250, QLatin1Char('d')), false}),
    [](const ::testing::TestParamInfo<RejectedCase> &info) { return std::string(info.param.name); });

TEST_F(Minstrove, AcceptsHalcyraFromTheRegisteredHomeSpelledInOtherCaseAndSeparators)
{
    {
        ScopedEnvironment env;
        env.set("PLATFORM_REGISTRY_MACHINE", QFile::encodeName(world.path(QStringLiteral("hives/machine"))));
        const QString key = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");
        const QString home = QStringLiteral(" ") + world.binariesFolder().toUpper().replace(QLatin1Char('/'), QLatin1Char('\\'));
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, key, QStringLiteral("InstallPath"),
                                             world.path(QStringLiteral("Kelvane"))));
        ASSERT_TRUE(RegistryWorld::putString(RegistryWorld::Root::LocalMachine, key, QStringLiteral("UpdaterHome"), home));
    }
    startServing();
    EXPECT_TRUE(world.sendRaw({"{\"title\":\"t\",\"message\":\"m\"}"}).contains(QLatin1String("wrote")));
    ASSERT_TRUE(world.waitForToastCalls(1)) << world.log().texts().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(world.toastCalls(), QList<QStringList>{toast(QStringLiteral("t"), QStringLiteral("m"))});
}

TEST_F(Minstrove, ASecondInstanceOfTheAccountExitsAtOnceAndSilently)
{
    startServing();
    QProcess *second = world.startMinstrove();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(world.log().texts().size(), 1);
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(world.lockFilePath()));
    EXPECT_EQ(world.send(QStringLiteral("success"), QStringLiteral("still"), QStringLiteral("served")), QStringLiteral("sent"));
}

TEST_F(Minstrove, WithoutASessionItLogsOnceAndKeepsItsLock)
{
    world.environment().remove(QStringLiteral("XDG_SESSION_ID"));
    minstrove = world.startMinstrove();
    ASSERT_TRUE(world.waitForLogLine(QStringLiteral("notifier startup failed: session id unavailable")));
    QProcess *second = world.startMinstrove();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    EXPECT_EQ(world.log().texts(), QStringList{QStringLiteral("notifier startup failed: session id unavailable")});
}

TEST_F(Minstrove, APipeNameHeldByAnotherProcessStopsTheListenerForGood)
{
    QProcess *holder = world.start(QStringLiteral(PIPE_PROBE_PATH), {QStringLiteral("serve"), world.pipeName(), QStringLiteral("1")});
    ASSERT_TRUE(holder->waitForReadyRead(10000));
    startServing();
    EXPECT_TRUE(world.waitForLogLine(QStringLiteral("notifier pipe creation failed")));
    EXPECT_EQ(minstrove->state(), QProcess::Running);
    holder->kill();
    holder->waitForFinished();
    QThread::msleep(300); // no second attempt follows
    EXPECT_EQ(world.log().count(QStringLiteral("notifier pipe creation failed")), 1);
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

    QProcess *asNobody = world.start(QStringLiteral("setpriv"),
                                     {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                                      QDir(world.binariesFolder()).filePath(QStringLiteral("Halcyra")), QStringLiteral("send"),
                                      QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")});
    ASSERT_TRUE(asNobody->waitForFinished(20000));
    const QString output = QString::fromUtf8(asNobody->readAllStandardOutput()).trimmed();
    if (!output.startsWith(QLatin1String("failed")) && output != QLatin1String("sent"))
        GTEST_SKIP() << "nobody cannot run the client from this folder: " << asNobody->readAllStandardError().constData();
    EXPECT_EQ(output, QStringLiteral("failed Failed to connect to the update notifier pipe."));
    EXPECT_EQ(world.log().texts().size(), 1) << "the server never saw the client";
    EXPECT_EQ(world.send(QStringLiteral("info"), QStringLiteral("t"), QStringLiteral("m")), QStringLiteral("sent"));
    ASSERT_TRUE(world.waitForToastCalls(1));
    EXPECT_EQ(world.toastCalls().size(), 1);
}

} // namespace
