#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// The unit a real machine installs: systemd knows a service by its unit's name, and Halcyra hands
// itself to the service manager only when started with "--service".
TEST(ServiceUnitFile, RunsHalcyraAsTheNotifyingServiceKelvaneHalcyra)
{
    QFile unit(QStringLiteral(PACKAGING_DIR "/KelvaneHalcyra.service"));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly | QIODevice::Text)) << "no unit under the service's name";
    QStringList lines;
    while (!unit.atEnd())
        lines.append(QString::fromUtf8(unit.readLine()).trimmed());

    EXPECT_TRUE(lines.contains(QStringLiteral("Type=notify"))) << "the dispatcher needs NOTIFY_SOCKET";
    const QStringList execStart = lines.filter(QStringLiteral("ExecStart="));
    ASSERT_EQ(execStart.size(), 1);
    const QStringList command = execStart.constFirst().mid(int(qstrlen("ExecStart="))).split(QLatin1Char(' '));
    EXPECT_TRUE(command.constFirst().endsWith(QStringLiteral("/Halcyra"))) << execStart.constFirst().toStdString();
    EXPECT_TRUE(command.mid(1).contains(QStringLiteral("--service"))) << execStart.constFirst().toStdString();
}

} // namespace
