// Where libraries are loaded from once the search path is restricted: the program's own folder and
// the system folder, never the current folder.

#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class LibrarySearch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_world.isValid());
        ASSERT_TRUE(QDir().mkpath(path("app")));
        ASSERT_TRUE(QDir().mkpath(path("current")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(LIBRARY_PROBE_PATH), path("app/library_probe.exe")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PROBE_LIBRARY_PATH), path("app/beside.dll")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PROBE_LIBRARY_PATH), path("current/planted.dll")));
    }

    // What the probe, started in the folder "current", loaded of the two libraries.
    QStringList loads(const char *mode)
    {
        QProcess probe;
        probe.setWorkingDirectory(path("current"));
        probe.start(path("app/library_probe.exe"),
                    {QString::fromLatin1(mode), QStringLiteral("planted.dll"), QStringLiteral("beside.dll")});
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            return {QStringLiteral("probe failed")};
        return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .replaceInStrings(QStringLiteral("\r"), QString());
    }

    QString path(const QString &relative) const { return m_world.filePath(relative); }

    QTemporaryDir m_world;
};

TEST_F(LibrarySearch, ALibraryPlantedInTheCurrentFolderIsRefusedAndTheProgramsOwnIsLoaded)
{
    EXPECT_EQ(loads("plain"), QStringList({QStringLiteral("planted.dll loaded"), QStringLiteral("beside.dll loaded")}))
        << "without the restriction the current folder is searched";
    EXPECT_EQ(loads("restricted"), QStringList({QStringLiteral("planted.dll refused"), QStringLiteral("beside.dll loaded")}));
}

} // namespace
