/*
 * Holds the service dispatcher to its contract, with a different setup for each platform. On
 * Windows a probe program is installed as a real service, a go file lets it leave the starting
 * state, and the lines it records are compared in order. Elsewhere the test process is itself the
 * service: a notify socket collects the status texts and a raised SIGTERM plays the stop request.
 * There the service mains and the control handler leave what they saw in g_record, which the tests
 * read once the dispatcher has returned. Both branches also check that dispatching fails outside a
 * service manager.
 */
#include "platform/service_manager.h"

#ifdef _WIN32
#include "support/ServiceControl.h"
#include "support/TestApplication.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#else
#include "support/NotifySocketPlayer.h"
#include "support/ScopedEnvironment.h"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr char16_t ServiceName[] = u"KelvaneHalcyra";

#ifdef _WIN32
// A test process is not started by the service manager: the dispatcher's own runs happen in the
// service probe, installed as a service of the machine's (the wine prefix's) service manager.
void ignoreControl(std::uint32_t) {}

// A file that cannot be opened yet gives an empty list, so polling before the probe has written
// its first line just goes on waiting.
QStringList recordLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(ServiceDispatcherUnderTheServiceManager, RefusesAStopWhileStartingDeliversItOnTheDispatcherThreadAndOutlivesTheServiceMain)
{
    TestApplication application;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString record = QDir::toNativeSeparators(dir.filePath(QStringLiteral("record.txt")));
    const QString go = QDir::toNativeSeparators(dir.filePath(QStringLiteral("go")));
    const QString probe = QDir::toNativeSeparators(QFileInfo(QStringLiteral(SERVICE_PROBE_PATH)).canonicalFilePath());
    // A name of this run's own, so that a probe service that an earlier run left behind (marked for
    // deletion while it still runs) cannot stand in the way.
    ServiceControl service(QStringLiteral("KelvaneServiceProbe%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(service.create(QStringLiteral("\"%1\" \"%2\" \"%3\"").arg(probe, record, go)))
        << service.lastOutput().toStdString();
    ASSERT_TRUE(service.start()) << service.lastOutput().toStdString();
    // The probe writes this line after reporting the state with no accepted controls, so the stop
    // below surely meets a starting service.
    ASSERT_TRUE(waitUntil([&] { return recordLines(record).contains(QStringLiteral("start pending")); }, 30000));

    EXPECT_FALSE(service.stop()) << "a start-pending service accepts no stop, and its sender is told";
    // The probe looks for this file every 20 ms, up to 1500 times, and after those 30 s goes on to
    // running anyway. The refused stop above has to fall within that time.
    QFile goFile(go);
    ASSERT_TRUE(goFile.open(QIODevice::WriteOnly));
    goFile.close();
    ASSERT_TRUE(waitUntil([&] { return recordLines(record).contains(QStringLiteral("running")); }, 30000));
    EXPECT_TRUE(service.stop()) << service.lastOutput().toStdString();
    // This is the last line the probe writes, so the record is complete when it is compared.
    ASSERT_TRUE(waitUntil([&] { return recordLines(record).contains(QStringLiteral("dispatcher returned")); }, 30000))
        << recordLines(record).join(QLatin1Char('|')).toStdString();

    // The order is what counts. The probe sleeps 300 ms between "stopped" and "service main
    // returns", so a dispatcher that came back on the stopped report would get its own line in
    // before the latter.
    const QStringList expected = {
        QStringLiteral("service main on another thread"),
        QStringLiteral("start pending"),
        QStringLiteral("running"),
        QStringLiteral("control 1 on the dispatcher thread"),
        QStringLiteral("stopped"),
        QStringLiteral("service main returns"),
        QStringLiteral("dispatcher returned"),
    };
    EXPECT_EQ(recordLines(record), expected);
    const std::optional<ServiceQuery> status = service.query();
    ASSERT_TRUE(status.has_value()) << service.lastOutput().toStdString();
    EXPECT_EQ(status->state, 1) << "stopped";
    EXPECT_EQ(status->win32ExitCode, 0);
}

TEST(ServiceDispatcherOutside, RegistrationAndReportsNeedARunningDispatcher)
{
    EXPECT_EQ(platform::registerServiceCtrlHandler(ServiceName, ignoreControl), nullptr);
    EXPECT_FALSE(platform::setServiceStatus(nullptr, platform::ServiceStatus()));
}

// Windows fails at once with 1063; wine's dispatcher may first wait up to 10 s for a service
// manager that never asks.
TEST(ServiceDispatcherOutside, FailsOutsideTheServiceManagerWithoutRunningTheService)
{
    // Static because a lambda with captures does not convert to the plain function pointer in the
    // table; the reset below covers repeated runs in one process.
    static std::atomic<bool> serviceMainRan;
    serviceMainRan = false;
    const platform::ServiceTableEntry table[] = {
        {ServiceName, [](std::uint32_t, char16_t **) { serviceMainRan = true; }},
        {nullptr, nullptr},
    };
    EXPECT_FALSE(platform::startServiceCtrlDispatcher(table));
    EXPECT_FALSE(serviceMainRan);
    EXPECT_EQ(platform::registerServiceCtrlHandler(ServiceName, ignoreControl), nullptr) << "the dispatcher has returned";
}
#else
constexpr std::uint32_t StopAndShutdown = platform::ServiceAcceptStop | platform::ServiceAcceptShutdown;

// What the scripted service main function and its control handler saw; shared with the test.
struct ServiceRecord
{
    // Guards controls and handlerThread, which the handler writes on the dispatching thread while
    // the service main may be waiting on its own.
    std::mutex mutex;
    std::condition_variable controlArrived;
    std::thread::id serviceThread;
    std::thread::id handlerThread;
    std::vector<std::uint32_t> controls;
    std::size_t controlsBeforeRunning = 0;
    platform::ServiceStatusHandle handle = nullptr;
    bool serviceMainRan = false;
};

// The service main and the handler are plain functions without a context argument, so they reach
// the fixture's record through this pointer. It is null outside the fixture's tests.
ServiceRecord *g_record = nullptr;

// Needs the handle from registerRecordingHandler(). The wait hint is in milliseconds, and passing
// 0 for controlsAccepted is what makes the service refuse a stop for now.
void report(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t waitHint)
{
    platform::ServiceStatus status;
    status.serviceType = platform::ServiceWin32OwnProcess;
    status.currentState = state;
    status.controlsAccepted = controlsAccepted;
    status.waitHint = waitHint;
    platform::setServiceStatus(g_record->handle, status);
}

void recordingHandler(std::uint32_t control)
{
    {
        std::lock_guard<std::mutex> lock(g_record->mutex);
        g_record->handlerThread = std::this_thread::get_id();
        g_record->controls.push_back(control);
    }
    report(platform::ServiceStopPending, StopAndShutdown, 5000);
    g_record->controlArrived.notify_all();
}

// Has to come first in a service main, since report() uses the handle stored here. The thread and
// the run are noted before registering, so they are on record even if the registration is refused.
bool registerRecordingHandler()
{
    g_record->serviceThread = std::this_thread::get_id();
    g_record->serviceMainRan = true;
    g_record->handle = platform::registerServiceCtrlHandler(ServiceName, recordingHandler);
    return g_record->handle != nullptr;
}

// The predicate lets a control that arrived before the wait began count at once, so an early
// notification is not lost. After 10 s it gives up with false, and a missing control then shows in
// the checks on the record instead of as a hang.
bool waitForControl()
{
    std::unique_lock<std::mutex> lock(g_record->mutex);
    return g_record->controlArrived.wait_for(lock, std::chrono::seconds(10),
                                             [] { return !g_record->controls.empty(); });
}

std::size_t controlCount()
{
    std::lock_guard<std::mutex> lock(g_record->mutex);
    return g_record->controls.size();
}

// Gives a wrongly delivered control the time to show up.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

class ServiceDispatcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(player.isValid());
        // Has to be set before dispatch(), because the dispatcher fails without a notify socket.
        environment.set("NOTIFY_SOCKET", player.socketName());
        g_record = &record;
    }
    void TearDown() override { g_record = nullptr; }

    // Blocks the test thread, on which the handler also runs. The tests read the record without a
    // lock afterwards, so they rely on the service main having ended by then. The null entry ends
    // the table.
    bool dispatch(platform::ServiceMainFunction serviceMain)
    {
        const platform::ServiceTableEntry table[] = {{ServiceName, serviceMain}, {nullptr, nullptr}};
        return platform::startServiceCtrlDispatcher(table);
    }

    // Takes out what has already arrived without waiting, until a null message says that nothing
    // is left.
    QList<QByteArray> messages()
    {
        QList<QByteArray> texts;
        for (auto message = player.nextMessage(0); !message.isNull(); message = player.nextMessage(0))
            texts.append(message.text);
        return texts;
    }

    NotifySocketPlayer player;
    ScopedEnvironment environment;
    ServiceRecord record;
};

TEST_F(ServiceDispatcher, RunsTheServiceOnItsOwnThreadAndTurnsSigtermIntoStopOnTheCallingThread)
{
    const bool dispatched = dispatch([](std::uint32_t, char16_t **) {
        if (!registerRecordingHandler())
            return;
        report(platform::ServiceStartPending, 0, 5000);
        report(platform::ServiceRunning, StopAndShutdown, 0);
        // raise() signals the calling thread, here the service's, so the handlerThread check below
        // shows that the control crosses over to the dispatching thread.
        std::raise(SIGTERM);
        waitForControl();
        report(platform::ServiceStopped, StopAndShutdown, 0);
    });

    EXPECT_TRUE(dispatched);
    ASSERT_TRUE(record.serviceMainRan);
    EXPECT_NE(record.serviceThread, std::this_thread::get_id());
    EXPECT_EQ(record.handlerThread, std::this_thread::get_id());
    EXPECT_EQ(record.controls, std::vector<std::uint32_t>{platform::ServiceControlStop});
    // The hint of 5000 ms appears as 5000000 µs, and a report with hint 0 has no timeout line.
    const QList<QByteArray> expected = {
        "STATUS=start pending\nEXTEND_TIMEOUT_USEC=5000000",
        "READY=1\nSTATUS=running",
        "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=5000000",
        "STATUS=stopped",
    };
    EXPECT_EQ(messages(), expected);
}

TEST_F(ServiceDispatcher, StopWhileStartingIsHeldUntilTheServiceAcceptsIt)
{
    dispatch([](std::uint32_t, char16_t **) {
        if (!registerRecordingHandler())
            return;
        report(platform::ServiceStartPending, 0, 5000);
        std::raise(SIGTERM);
        settle();
        // Counted after the pause but before running is reported, since from that report on the
        // held stop may arrive. The wait that follows shows that it was held and not dropped.
        g_record->controlsBeforeRunning = controlCount();
        report(platform::ServiceRunning, StopAndShutdown, 0);
        waitForControl();
        report(platform::ServiceStopped, StopAndShutdown, 0);
    });

    EXPECT_EQ(record.controlsBeforeRunning, 0u);
    EXPECT_EQ(record.controls, std::vector<std::uint32_t>{platform::ServiceControlStop});
}

TEST_F(ServiceDispatcher, NoControlReachesAStoppedService)
{
    const bool dispatched = dispatch([](std::uint32_t, char16_t **) {
        if (!registerRecordingHandler())
            return;
        report(platform::ServiceRunning, StopAndShutdown, 0);
        report(platform::ServiceStopped, StopAndShutdown, 0);
        // The service main stays alive through the pause, so a wrong delivery would still be
        // recorded, and the handler's stop pending text would follow "stopped".
        std::raise(SIGTERM);
        settle();
    });

    EXPECT_TRUE(dispatched);
    EXPECT_TRUE(record.controls.empty());
    EXPECT_EQ(messages().last(), QByteArray("STATUS=stopped"));
}

TEST_F(ServiceDispatcher, HandlerRegistrationNeedsTheRunningDispatcherAndItsServiceName)
{
    // SetUp() has already set the socket, so the refusal comes from the missing dispatcher alone.
    EXPECT_EQ(platform::registerServiceCtrlHandler(ServiceName, recordingHandler), nullptr);

    static bool otherNameRefused;
    static bool secondDispatcherRefused;
    otherNameRefused = secondDispatcherRefused = false;
    dispatch([](std::uint32_t, char16_t **) {
        otherNameRefused = platform::registerServiceCtrlHandler(u"SomeOtherService", recordingHandler) == nullptr;
        const platform::ServiceTableEntry table[] = {{ServiceName, [](std::uint32_t, char16_t **) {}},
                                                     {nullptr, nullptr}};
        // Called from the service thread while the outer dispatcher is still running; the empty
        // service main in its table is not meant to run.
        secondDispatcherRefused = !platform::startServiceCtrlDispatcher(table);
        // Registers properly after both refusals, which must not have spoilt the running
        // dispatcher, and leaves a handle for the stale report at the end.
        registerRecordingHandler();
    });

    EXPECT_TRUE(otherNameRefused);
    EXPECT_TRUE(secondDispatcherRefused);
    EXPECT_NE(record.handle, nullptr);
    EXPECT_EQ(platform::registerServiceCtrlHandler(ServiceName, recordingHandler), nullptr)
        << "the dispatcher has returned";
    // The handle is still non-null, but it must stop working once its dispatcher has returned.
    EXPECT_FALSE(platform::setServiceStatus(record.handle, platform::ServiceStatus()));
}

struct OutsideServiceManager
{
    const char *name;
    bool setEmpty;
};

class ServiceDispatcherOutside : public ::testing::TestWithParam<OutsideServiceManager>
{
};

TEST_P(ServiceDispatcherOutside, FailsAtOnceWithoutRunningTheService)
{
    ScopedEnvironment environment;
    // The variable is dealt with in both cases, because the test run may have inherited one of its
    // own.
    if (GetParam().setEmpty)
        environment.set("NOTIFY_SOCKET", QByteArray(""));
    else
        environment.unset("NOTIFY_SOCKET");
    static bool serviceMainRan;
    serviceMainRan = false;
    const platform::ServiceTableEntry table[] = {
        {ServiceName, [](std::uint32_t, char16_t **) { serviceMainRan = true; }},
        {nullptr, nullptr},
    };
    EXPECT_FALSE(platform::startServiceCtrlDispatcher(table));
    EXPECT_FALSE(serviceMainRan);
}

// The names become the suffixes of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(NotifySocket, ServiceDispatcherOutside,
                         ::testing::Values(OutsideServiceManager{"Absent", false},
                                           OutsideServiceManager{"Empty", true}),
                         [](const auto &info) { return std::string(info.param.name); });

#endif

} // namespace
