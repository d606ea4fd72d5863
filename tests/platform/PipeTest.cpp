/*
 * Exercises the named pipe layer from both ends: creating an instance, waiting for it, opening it,
 * moving messages, learning the peer's process and admitting clients by an access rule. A server's
 * connect() blocks until a client comes, so when both ends live in this process one of them runs
 * on a second thread, which is joined before the server goes out of scope. Where the peer must be
 * another process or account, a probe program plays it and the test judges the lines it prints.
 * The tests share one pipe name, so each relies on the instance of the previous one being gone.
 */
#include "platform/pipe.h"
#include "platform/session.h"
#include "support/OtherAccount.h"
#include "support/OwnProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/ThrowawayUser.h"
#ifdef _WIN32
#include "support/PipeSecurity.h"
#endif

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::pipe::AccessRule;
using platform::pipe::ClientPipe;
using platform::pipe::Result;
using platform::pipe::ServerPipe;

// A protected DACL (P: nothing is inherited) with two allow entries, read and write for the local
// system (SY) and for the built-in administrators (BA). An account that neither entry covers is
// refused, which the tests with another account rely on.
constexpr char16_t NotifierRule[] = u"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)";

// Each test process gets pipe names of its own, so parallel runs never meet: a namespace of its
// own where the backend has one, else its process id in the name.
std::u16string pipeName(const std::u16string &prefix, const std::u16string &name)
{
#ifdef _WIN32
    // With process id 4321 the name Kelvane.Minstrove.7 becomes Kelvane.Minstrove.7.4321. The
    // suffix is digits only, so the tests can still vary the letter case of the rest.
    return prefix + name + u"." + QString::number(ownProcessId()).toStdU16String();
#else
    // The name stays as it is here; PLATFORM_PIPE_NAMESPACE, set in the fixture's constructor,
    // keeps the processes apart.
    return prefix + name;
#endif
}

const std::u16string PipeName = pipeName(u"\\\\.\\pipe\\", u"Kelvane.Minstrove.7");

class Pipe : public ::testing::Test
{
protected:
    Pipe()
    {
        // Runs before the test body and so before its first pipe is created. env is a member, so
        // it lives as long as the fixture.
        env.set("PLATFORM_PIPE_NAMESPACE", QByteArray("pipe-test-") + QByteArray::number(qint64(ownProcessId())));
    }

    // Dereferences without a check, so NotifierRule must stay a text that fromSddl() accepts; the
    // first row of the rule table below tests that.
    static AccessRule notifierRule() { return *AccessRule::fromSddl(NotifierRule); }

    // Reads whole messages the way the notifier does: 4096 bytes at a time.
    static Result readMessage(ServerPipe &pipe, std::string *message, int *reads)
    {
        // Cleared first, so that a caller can use one string for message after message.
        message->clear();
        *reads = 0;
        char buffer[4096];
        Result result = Result::MoreData;
        // MoreData means that the buffer was full before the message ended, so the read is
        // repeated; another result ends the loop and is returned. A message of 10001 bytes comes
        // as 4096, 4096 and 1809 bytes, which makes three reads.
        while (result == Result::MoreData) {
            // Starts at 0 for each read, so a failed read that leaves it alone appends nothing.
            std::size_t got = 0;
            result = pipe.read(buffer, sizeof(buffer), &got);
            message->append(buffer, got);
            ++*reads;
        }
        return result;
    }

    static bool writeText(ClientPipe &pipe, const std::string &text)
    {
        std::size_t written = 0;
        // A short write counts as a failure, even when the call itself reports success.
        return pipe.write(text.data(), text.size(), &written) == Result::Success && written == text.size();
    }

    // Accepts one client on a thread and records its process id.
    static std::thread recordFirstClient(ServerPipe &server, std::atomic<long> &firstSeen)
    {
        // Both arguments are captured by reference, so the caller has to join the thread before
        // either goes out of scope. firstSeen keeps its old value when connect() fails and becomes
        // -1 when a client connected but its id could not be read.
        return std::thread([&server, &firstSeen] {
            if (server.connect() == Result::Success)
                firstSeen = server.clientProcessId().value_or(-1);
        });
    }

    // Ends the wait of a server that no client reached.
    static void releaseServer()
    {
        // Opening the pipe is enough: connect() on the acceptor thread gets its client and
        // returns, so the caller's join() can finish. The results are ignored because callers come
        // here only when they are about to skip or have already recorded a failure.
        ClientPipe unblock;
        platform::pipe::waitForInstance(PipeName, 3000);
        ClientPipe::open(PipeName, unblock);
    }

    // Returns the first line that starts with the prefix and drops the lines before it, so lines
    // must be asked for in the order in which they are printed. An empty result means that the
    // probe ended, or was silent for 10 seconds, without such a line.
    static QString probeLine(QProcess &probe, const QString &prefix)
    {
        // Lines may still be buffered after the process has ended, so its end alone does not stop
        // the loop.
        while (probe.state() != QProcess::NotRunning || probe.canReadLine()) {
            // The second canReadLine() catches a line that came in while the wait reported
            // failure, for example because the process ended just then.
            if (!probe.canReadLine() && !probe.waitForReadyRead(10000) && !probe.canReadLine())
                break;
            const QString line = QString::fromUtf8(probe.readLine()).trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        return QString();
    }

    ScopedEnvironment env;
};

TEST_F(Pipe, WithoutAnInstanceTheWaitAndTheOpenFailAtOnce)
{
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(platform::pipe::waitForInstance(PipeName, 5000), Result::NotFound);
    // The time-out is 5000 ms and the limit 4000 ms, so a wait that ran its full length would fail
    // here.
    EXPECT_LT(timer.elapsed(), 4000) << "a missing pipe is not waited for";
    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(PipeName, client), Result::NotFound);
    EXPECT_FALSE(client.isOpen());
}

TEST_F(Pipe, NamesAreCaseInsensitiveLocalAndHoldOneInstance)
{
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    ServerPipe second;
    // Prefix and name both differ in letter case from the first instance and still count as the
    // same name, hence Busy.
    EXPECT_EQ(ServerPipe::create(pipeName(u"\\\\.\\PIPE\\", u"kelvane.minstrove.7"), notifierRule(), second), Result::Busy);
    std::thread acceptor([&] { server.connect(); });
    EXPECT_EQ(platform::pipe::waitForInstance(pipeName(u"\\\\.\\pipe\\", u"KELVANE.MINSTROVE.7"), 3000), Result::Success);
    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(pipeName(u"\\\\.\\Pipe\\", u"kelvane.Minstrove.7"), client), Result::Success);
    acceptor.join();
    // A pipe on another host and a name without the pipe prefix are both rejected for their form,
    // even though an instance with that last part exists.
    EXPECT_EQ(platform::pipe::waitForInstance(u"\\\\otherhost\\pipe\\Kelvane.Minstrove.7", 1000), Result::InvalidName);
    EXPECT_EQ(ServerPipe::create(u"Kelvane.Minstrove.7", notifierRule(), second), Result::InvalidName);

    server.close();
    EXPECT_EQ(platform::pipe::waitForInstance(PipeName, 1000), Result::NotFound) << "the name goes with its instance";
    // The earlier attempts to create into second failed, so it holds no instance yet and can take
    // this one.
    EXPECT_EQ(ServerPipe::create(PipeName, notifierRule(), second), Result::Success);
}

TEST_F(Pipe, MessagesKeepTheirBoundariesAndOutliveTheClient)
{
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    // Longer than the pipe's 8192-byte buffer: the kernel may hold the write until it is read.
    const std::string longMessage(10000, 'x');
    // An ASSERT inside the thread's lambda leaves only the lambda, so this flag tells the test
    // thread whether the client got to its end.
    std::atomic<bool> clientDone{false};
    std::thread clientThread([&] {
        ASSERT_EQ(platform::pipe::waitForInstance(PipeName, 3000), Result::Success);
        ClientPipe client;
        ASSERT_EQ(ClientPipe::open(PipeName, client), Result::Success);
        EXPECT_EQ(client.serverProcessId(), std::optional<long>(ownProcessId()));
        // The added character makes 10001 bytes and marks the end, so a lost or cut tail shows in
        // the comparison.
        EXPECT_TRUE(writeText(client, longMessage + "!"));
        EXPECT_TRUE(writeText(client, "second"));
        client.close(); // before the server reads the second message
        clientDone = true;
    });
    ASSERT_EQ(server.connect(), Result::Success);
    EXPECT_EQ(server.clientProcessId(), std::optional<long>(ownProcessId()));

    std::string message;
    int reads = 0;
    EXPECT_EQ(readMessage(server, &message, &reads), Result::Success);
    EXPECT_EQ(message, longMessage + "!");
    EXPECT_EQ(reads, 3) << "10001 bytes in reads of 4096";
    // After the join the client has surely closed its end, so the next read proves that an unread
    // message survives the close.
    clientThread.join();
    ASSERT_TRUE(clientDone);
    EXPECT_EQ(readMessage(server, &message, &reads), Result::Success);
    EXPECT_EQ(message, "second");
    // The closed client shows as BrokenPipe only once the waiting message has been read.
    EXPECT_EQ(readMessage(server, &message, &reads), Result::BrokenPipe);
    EXPECT_EQ(server.disconnect(), Result::Success);
}

TEST_F(Pipe, EachSideLearnsTheOtherProcessId)
{
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    QProcess probe;
    probe.start(QStringLiteral(PIPE_PROBE_PATH),
                {QStringLiteral("client"), QString::fromStdU16String(PipeName), QStringLiteral("3000"), QStringLiteral("hello")});
    ASSERT_TRUE(probe.waitForStarted());
    ASSERT_EQ(server.connect(), Result::Success);
    // The two ids differ here, unlike in the test above where both ends are this process, so a
    // call that returned the caller's own id would be caught.
    EXPECT_EQ(server.clientProcessId(), std::optional<long>(probe.processId()));
    std::string message;
    int reads = 0;
    EXPECT_EQ(readMessage(server, &message, &reads), Result::Success);
    EXPECT_EQ(message, "hello");
    EXPECT_EQ(probeLine(probe, QStringLiteral("server ")), QStringLiteral("server %1").arg(ownProcessId()));
    probe.waitForFinished();
    // Known from the connection, so still there once the client has gone.
    ASSERT_TRUE(server.clientImagePath().has_value());
    const QString image = QString::fromStdU16String(*server.clientImagePath());
    const QString probePath = QFileInfo(QStringLiteral(PIPE_PROBE_PATH)).canonicalFilePath();
    EXPECT_TRUE(sameFilePath(image, probePath)) << image.toStdString() << " is not " << probePath.toStdString();
}

TEST_F(Pipe, ABusyInstanceIsWaitedForUpToTheTimeOutAndTakenWhenItsSuccessorComes)
{
    // Held by pointer so that the instance can be destroyed and a new one made under the same name
    // within the test.
    auto server = std::make_unique<ServerPipe>();
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), *server), Result::Success);
    ClientPipe first;
    std::thread opener([&] {
        ASSERT_EQ(platform::pipe::waitForInstance(PipeName, 3000), Result::Success);
        EXPECT_EQ(ClientPipe::open(PipeName, first), Result::Success);
    });
    // From here on first occupies the only instance, so further waits find the name taken.
    ASSERT_EQ(server->connect(), Result::Success);
    opener.join();

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(platform::pipe::waitForInstance(PipeName, 300), Result::Timeout);
    EXPECT_GE(timer.elapsed(), 290) << "the wait lasts its time-out";

    std::atomic<int> lateWait{-1};
    std::thread waiter([&] { lateWait = static_cast<int>(platform::pipe::waitForInstance(PipeName, 5000)); });
    // This pause lets the waiter begin while the instance is still taken. The shorter one below
    // leaves a moment in which no instance of the name exists, and the wait must outlast it
    // instead of ending with NotFound.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The server's cycle: disconnect, close, and create the next instance.
    server->disconnect();
    // The assignment destroys the old ServerPipe and its instance; the new object holds none until
    // create().
    server = std::make_unique<ServerPipe>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), *server), Result::Success);
    std::thread acceptor([&] { server->connect(); });
    waiter.join();
    EXPECT_EQ(lateWait.load(), static_cast<int>(Result::Success));
    ClientPipe late;
    EXPECT_EQ(ClientPipe::open(PipeName, late), Result::Success);
    acceptor.join();
    EXPECT_TRUE(server->clientProcessId().has_value());
}

TEST_F(Pipe, AClientThatTheRuleRefusesFailsToOpenAndIsNeverSeenByTheServer)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    std::atomic<long> firstSeen{0};
    // Accepts before the probe starts, so a refused client that reached the server after all would
    // be recorded in firstSeen.
    std::thread acceptor = recordFirstClient(server, firstSeen);

    QProcess nobody;
    nobody.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                  QStringLiteral(PIPE_PROBE_PATH), QStringLiteral("client"), QString::fromStdU16String(PipeName),
                  QStringLiteral("3000"), QStringLiteral("refused")});
    ASSERT_TRUE(nobody.waitForFinished(10000));
    const QString output = QString::fromUtf8(nobody.readAllStandardOutput());
    // Without a wait line the probe did not get to run, so the output says nothing about the rule.
    // The acceptor is still inside connect() and must be released and joined first, since
    // destroying a joinable std::thread ends the program.
    if (!output.contains(QLatin1String("wait "))) {
        releaseServer();
        acceptor.join();
        GTEST_SKIP() << "nobody cannot run the probe from this build folder";
    }
    // The wait succeeds and the open fails: a refused account can still learn that the instance is
    // there.
    EXPECT_TRUE(output.contains(QLatin1String("wait Success"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("open AccessDenied"))) << output.toStdString();
    EXPECT_EQ(firstSeen.load(), 0);

    // This client is taken by the same connect() call that was pending all along, so the refused
    // attempt did not use it up.
    ClientPipe admitted;
    ASSERT_EQ(platform::pipe::waitForInstance(PipeName, 3000), Result::Success);
    ASSERT_EQ(ClientPipe::open(PipeName, admitted), Result::Success);
    acceptor.join();
    EXPECT_EQ(firstSeen.load(), ownProcessId()) << "the first client the server sees is the admitted one";
}

TEST_F(Pipe, AServerOfAnotherUserStillLearnsTheExecutableOfItsPrivilegedClient)
{
    SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN();
    // As with Minstrove in a user's session and Halcyra as root: /proc/PID/exe of the client is
    // closed to the server.
    QProcess server;
    // setpriv changes to nobody and then runs the probe, so the server has fewer rights than its
    // client, this test process.
    server.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                  QStringLiteral(PIPE_PROBE_PATH), QStringLiteral("serve"), QString::fromStdU16String(PipeName), QStringLiteral("1")});
    if (probeLine(server, QStringLiteral("ready")).isEmpty())
        GTEST_SKIP() << "nobody cannot run the probe from this build folder";
    ASSERT_EQ(platform::pipe::waitForInstance(PipeName, 3000), Result::Success);
    ClientPipe client;
    ASSERT_EQ(ClientPipe::open(PipeName, client), Result::Success);
    EXPECT_TRUE(writeText(client, "hello"));
    client.close();
    // The link is read by this process about itself, which gives the client's path; the server
    // must report the same one.
    EXPECT_EQ(probeLine(server, QStringLiteral("image")).toStdString(),
              "image " + QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().toStdString());
    server.waitForFinished();
}

#ifdef _WIN32
// The kernel records the session in which the server created the instance.
TEST_F(Pipe, TheServerBelongsToTheSessionItCreatedTheInstanceIn)
{
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    std::thread acceptor([&] { server.connect(); });
    ClientPipe client;
    ASSERT_EQ(ClientPipe::open(PipeName, client), Result::Success);
    acceptor.join();
    std::uint32_t ownSession = platform::session::NoSession;
    ASSERT_TRUE(platform::session::processIdToSessionId(ownProcessId(), &ownSession));
    EXPECT_TRUE(client.serverBelongsToSession(ownSession));
    // Asking for a different session as well catches a check that would say yes to whatever number
    // it is given.
    EXPECT_FALSE(client.serverBelongsToSession(ownSession + 1));
    client.close();
    EXPECT_FALSE(client.serverBelongsToSession(ownSession)) << "a closed pipe names no server";
}
#endif

#ifdef _WIN32
// Wine cannot refuse a client (every process holds one administrator token), but it keeps the
// rule: the kernel holds it as the instance's DACL, and Windows checks every open against it.
TEST_F(Pipe, TheAccessRuleIsTheInstancesDaclInTheKernel)
{
    for (const std::u16string &sddl : {std::u16string(NotifierRule), std::u16string(u"D:(A;;GRGW;;;WD)")}) {
        ServerPipe server;
        ASSERT_EQ(ServerPipe::create(PipeName, *AccessRule::fromSddl(sddl), server), Result::Success);
        // The rule is not compared as written, because Windows may spell the same descriptor
        // differently when it turns it back into text.
        const std::optional<QString> expected = kernelSpelling(sddl);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(pipeDacl(PipeName), expected);
    }
}
#endif

// One row of the rule table: whether the text is accepted, then whether user id 0 and an ordinary
// user id may write. The last two are not looked at when valid is false.
struct RuleCase {
    const char *name;
    std::u16string sddl;
    bool valid;
    bool admitsRoot;
    bool admitsUser;
};

class PipeAccessRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PipeAccessRule, AdmitsWritersByTrusteeAndRight)
{
    const RuleCase &row = GetParam();
    const std::optional<AccessRule> rule = AccessRule::fromSddl(row.sddl);
    ASSERT_EQ(rule.has_value(), row.valid);
    // A row that must be rejected ends here, as there is no rule to ask.
    if (!rule)
        return;
    // Only the right to write counts: with D:P(A;;GR;;;WD) everyone may read, yet both calls
    // return false. NotifierRule names SY and BA, which admits id 0 and refuses id 1000.
    EXPECT_EQ(rule->admitsWriter(0), row.admitsRoot);
    EXPECT_EQ(rule->admitsWriter(1000), row.admitsUser);
}

// The lambda at the end names each case after its row, so row names must be unique and use only
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Rules, PipeAccessRule,
    ::testing::Values(RuleCase{"SystemAndAdministratorsOnly", NotifierRule, true, true, false},
                      RuleCase{"EveryoneMayWrite", u"D:(A;;GRGW;;;WD)", true, true, true},
                      RuleCase{"ReadOnlyForEveryone", u"D:P(A;;GR;;;WD)", true, false, false},
                      RuleCase{"EmptyDaclAdmitsNobody", u"D:P", true, false, false},
                      RuleCase{"UnknownTrusteeRejected", u"D:P(A;;GRGW;;;XX)", false, false, false},
                      RuleCase{"DenyEntryNotUnderstood", u"D:P(D;;GW;;;WD)", false, false, false},
                      RuleCase{"NoDacl", u"O:SY", false, false, false},
                      RuleCase{"UnclosedEntry", u"D:P(A;;GRGW;;;SY", false, false, false}),
    [](const ::testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

// A process of the pipe's own user plays the pipe end; another account's where root can make one.
class PipeUnderAttack : public Pipe
{
protected:
    // Runs after a skip or a failed ASSERT too, so a probe that would hold its connections or hang
    // does not outlive its test.
    ~PipeUnderAttack() override
    {
        for (QProcess *process : {&attacker, &probe}) {
            process->kill();
            process->waitForFinished();
        }
    }

    // Starts the probe as the other account, or as this process's own where there is none.
    void startAttacker(const QStringList &arguments)
    {
        if (other.isValid())
            other.start(attacker, QStringLiteral(PIPE_PROBE_PATH), arguments);
        else
            attacker.start(QStringLiteral(PIPE_PROBE_PATH), arguments);
        // A failed ASSERT leaves only this method; the test goes on and notices by the lines that
        // are missing.
        ASSERT_TRUE(attacker.waitForStarted());
    }

    // Runs the probe as this process to its end (a client that hangs is ended after 20 s) and
    // returns how long that took.
    qint64 runProbe(const QStringList &arguments)
    {
        // The measured time includes the probe's start and end, so the limits in the tests are
        // wider than the time-outs they check. output is replaced by each run and must be examined
        // before the next.
        QElapsedTimer timer;
        timer.start();
        probe.start(QStringLiteral(PIPE_PROBE_PATH), arguments);
        if (!probe.waitForFinished(20000))
            probe.kill();
        // After kill() this waits for the real end, so that the output read next is complete; if
        // the probe has already finished it returns at once.
        probe.waitForFinished();
        output = QString::fromUtf8(probe.readAllStandardOutput());
        return timer.elapsed();
    }

    ThrowawayUser other;
    QProcess attacker;
    QProcess probe;
    QString output;
};

// A squatter binds the name first and fills the queue of its socket itself, never accepting.
TEST_F(PipeUnderAttack, ASquattedNameCostsAWaitItsTimeOutAndAnOpenItsTwoSeconds)
{
#ifdef _WIN32
    GTEST_SKIP() << "the squatter fills the connection queue of the Linux stand-in's socket; a Windows pipe "
                    "instance has none, and its name is the kernel's";
#endif
    const QString name = QString::fromStdU16String(PipeName);
    startAttacker({QStringLiteral("squat"), name});
    ASSERT_TRUE(probeLine(attacker, QStringLiteral("ready")).startsWith(QLatin1String("ready")));

    const qint64 waited = runProbe({QStringLiteral("client"), name, QStringLiteral("1000"), QStringLiteral("notice")});
    EXPECT_TRUE(output.contains(QLatin1String("wait Timeout"))) << output.toStdString();
    // A wait of 1000 ms has to last nearly that long, which shows that it was not given up at
    // once; the upper limit shows that it did not hang.
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);

    const qint64 opened = runProbe({QStringLiteral("client"), name, QStringLiteral("-1"), QStringLiteral("notice")});
    EXPECT_TRUE(output.contains(QLatin1String("open Busy"))) << output.toStdString();
    EXPECT_LT(opened, 6000);
}

TEST_F(PipeUnderAttack, AServerThatTakesNoMessageTimesTheWriteOutAfterTwoSeconds)
{
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    // connect() returns as soon as the client is there, so this thread ends while the instance
    // stays open and unread.
    std::thread acceptor([&] { server.connect(); }); // and never reads
    // The write has to give up by itself: a probe that hung would be killed after 20 s, above the
    // 15 s allowed below.
    const qint64 took = runProbe({QStringLiteral("flood"), QString::fromStdU16String(PipeName), QStringLiteral("4096"), QStringLiteral("100000")});
    acceptor.join();
    EXPECT_TRUE(output.contains(QLatin1String("write Timeout"))) << output.toStdString();
    EXPECT_LT(took, 15000);
}

TEST_F(PipeUnderAttack, SilentConnectionsOfAnotherAccountNeverHoldTheInstance)
{
    // startAttacker() would fall back to this process's own account, and then the silent
    // connections would not come from another account at all.
    if (!other.isValid())
        GTEST_SKIP() << other.skipReason().toStdString();
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(PipeName, notifierRule(), server), Result::Success);
    std::atomic<long> firstSeen{0};
    std::thread acceptor = recordFirstClient(server, firstSeen);
    startAttacker({QStringLiteral("hold"), QString::fromStdU16String(PipeName), QStringLiteral("40")});
    // The admitted client starts only after this line, when the other account has made its
    // connections.
    const QString held = probeLine(attacker, QStringLiteral("held"));
    if (held.isEmpty()) {
        releaseServer();
        acceptor.join();
        GTEST_SKIP() << "the other account cannot run the probe from this build folder";
    }

    const qint64 took = runProbe({QStringLiteral("client"), QString::fromStdU16String(PipeName), QStringLiteral("3000"), QStringLiteral("notice")});
    EXPECT_TRUE(output.contains(QLatin1String("wait Success"))) << held.toStdString() << "\n" << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("open Success"))) << output.toStdString();
    EXPECT_LT(took, 3000);
    // If the open succeeded, connect() has its client; if not, the acceptor may still be blocked
    // and the join below would not return.
    if (!output.contains(QLatin1String("open Success")))
        releaseServer();
    acceptor.join();
    // Above 0 rules out both the starting value and the -1 of a client whose id could not be read.
    EXPECT_GT(firstSeen.load(), 0) << "the first client the server sees is the admitted one";
    EXPECT_NE(firstSeen.load(), long(attacker.processId()));
}

} // namespace
