#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QStringList packagedLines(const QString &fileName)
{
    QFile file(QStringLiteral(PACKAGING_DIR "/") + fileName);
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    while (!file.atEnd())
        lines.append(QString::fromUtf8(file.readLine()).trimmed());
    return lines;
}

// The values of one setting, all its lines together.
QStringList settingValues(const QStringList &lines, const QString &name)
{
    QStringList values;
    for (const QString &line : lines.filter(QRegularExpression(QStringLiteral("^") + name + QStringLiteral("="))))
        values += line.mid(name.size() + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return values;
}

// The unit a real machine installs: systemd knows a service by its unit's name, and Halcyra hands
// itself to the service manager only when started with "--service".
TEST(ServiceUnitFile, RunsHalcyraAsTheNotifyingServiceKelvaneHalcyra)
{
    const QStringList lines = packagedLines(QStringLiteral("KelvaneHalcyra.service"));
    ASSERT_FALSE(lines.isEmpty()) << "no unit under the service's name";

    EXPECT_TRUE(lines.contains(QStringLiteral("Type=notify"))) << "the dispatcher needs NOTIFY_SOCKET";
    const QStringList execStart = lines.filter(QStringLiteral("ExecStart="));
    ASSERT_EQ(execStart.size(), 1);
    const QStringList command = execStart.constFirst().mid(int(qstrlen("ExecStart="))).split(QLatin1Char(' '));
    EXPECT_TRUE(command.constFirst().endsWith(QStringLiteral("/Halcyra"))) << execStart.constFirst().toStdString();
    EXPECT_TRUE(command.mid(1).contains(QStringLiteral("--service"))) << execStart.constFirst().toStdString();
}

// The confinement leaves Halcyra what it needs: its folders writable (machine hive and ProgramData
// under /var/lib, installations under /opt and in homes), the rights to end and look at other
// users' processes, its sockets; and a crash does not end the updates.
TEST(ServiceUnitFile, ConfinesHalcyraToWhatItsWorkNeedsAndRestartsItAfterACrash)
{
    const QStringList lines = packagedLines(QStringLiteral("KelvaneHalcyra.service"));
    EXPECT_EQ(settingValues(lines, QStringLiteral("Restart")), QStringList{QStringLiteral("on-failure")});
    EXPECT_EQ(settingValues(lines, QStringLiteral("ProtectSystem")), QStringList{QStringLiteral("strict")});
    EXPECT_EQ(settingValues(lines, QStringLiteral("StateDirectory")), (QStringList{QStringLiteral("platform-registry"), QStringLiteral("Orvessa")}));
    EXPECT_EQ(settingValues(lines, QStringLiteral("ReadWritePaths")), (QStringList{QStringLiteral("-/opt"), QStringLiteral("-/home"), QStringLiteral("-/root")}));
    EXPECT_EQ(settingValues(lines, QStringLiteral("CapabilityBoundingSet")),
              (QStringList{QStringLiteral("CAP_DAC_OVERRIDE"), QStringLiteral("CAP_DAC_READ_SEARCH"), QStringLiteral("CAP_FOWNER"),
                           QStringLiteral("CAP_KILL"), QStringLiteral("CAP_SYS_PTRACE")}));
    EXPECT_EQ(settingValues(lines, QStringLiteral("RestrictAddressFamilies")),
              (QStringList{QStringLiteral("AF_UNIX"), QStringLiteral("AF_INET"), QStringLiteral("AF_INET6")}));
    EXPECT_EQ(settingValues(lines, QStringLiteral("UMask")), QStringList{QStringLiteral("0022")}) << "installed files stay readable";
}

TEST(ServiceUnitFile, HasAnExposureOfFourOrLower)
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    QProcess security;
    security.start(analyze, {QStringLiteral("security"), QStringLiteral("--offline=yes"), QStringLiteral(PACKAGING_DIR "/KelvaneHalcyra.service")});
    ASSERT_TRUE(security.waitForFinished(60000));
    const QString output = QString::fromUtf8(security.readAllStandardOutput() + security.readAllStandardError());
    const QRegularExpressionMatch level =
        QRegularExpression(QStringLiteral("Overall exposure level for KelvaneHalcyra.service: (\\d+\\.\\d)")).match(output);
    ASSERT_TRUE(level.hasMatch()) << output.toStdString();
    EXPECT_LE(level.captured(1).toDouble(), 4.0) << output.toStdString();
}

// Minstrove's sign-in start for desktop sessions (the Run value's counterpart) starts the notifier
// from the folder of the service's executable, under the name of its toast identity.
TEST(AutostartEntry, StartsMinstroveFromTheServicesBinariesFolder)
{
    const QStringList entry = packagedLines(QStringLiteral("Orvessa.Kelvane.Minstrove.desktop"));
    ASSERT_FALSE(entry.isEmpty()) << "no entry named after the toast identity";
    EXPECT_TRUE(entry.contains(QStringLiteral("[Desktop Entry]")));
    EXPECT_EQ(settingValues(entry, QStringLiteral("Type")), QStringList{QStringLiteral("Application")});
    const QString halcyra = settingValues(packagedLines(QStringLiteral("KelvaneHalcyra.service")), QStringLiteral("ExecStart")).value(0);
    ASSERT_TRUE(halcyra.endsWith(QStringLiteral("/Halcyra")));
    EXPECT_EQ(settingValues(entry, QStringLiteral("Exec")),
              QStringList{QLatin1Char('"') + halcyra.chopped(int(qstrlen("Halcyra"))) + QStringLiteral("Minstrove\"")});
}

} // namespace
