/*
 * Drives whole installations through PackageInstaller on a temporary machine and checks what they
 * leave behind: folder tree, backups, staging folder, log lines, status signals and journal. A
 * test usually writes a package and perhaps an older installation, adjusts the context and calls
 * execute(). The order the tests pin down is path check, lock, staging, hash check, space check,
 * closing the application, backup and copy. A success keeps journal and lock until
 * completeInstallation(), while the recovery tests plant a journal by hand and let a new installer
 * find it.
 */
#include "install/PackageInstaller.h"

#include "install/InstallationJournal.h"
#include "core/DataFolders.h"

#include "InstallWorld.h"
#include "support/AppProbe.h"
#include "support/RootedPath.h"
#include "support/TestFiles.h"
#include "support/UpdateLogFile.h"
#include "support/ZipArchiveBuilder.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#ifdef _WIN32
#include "platform/process.h"

#include <algorithm>
#else
#include <unistd.h>
#endif

namespace UpdateCore {
namespace {

// The packages and the manifest hash in context() both take these bytes, so the hash check passes
// unless a test changes one of them.
const QByteArray NewExe = "Kelvane 1.2 executable";

// Folders are listed along with files, so an empty directory left behind shows up in a comparison.
// A folder that does not exist gives an empty list, just as an empty one does; where the
// difference matters, existence has to be tested separately.
QStringList treeOf(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

class Installer : public InstallWorld
{
protected:
    void SetUp() override
    {
        InstallWorld::SetUp();
        m_installPath = path("Program Files/Orvessa/Kelvane");
        // Both lists grow for the whole life of the fixture, so a test that calls execute() twice
        // finds the signals of both runs in them.
        QObject::connect(&m_installer, &PackageInstaller::statusMessage, [this](const QString &s) { m_statuses << s; });
        QObject::connect(&m_installer, &PackageInstaller::extractProgress, [this](int p) { m_progress << p; });
    }

    void TearDown() override
    {
        // Some tests expect an application to be still running at their end. It is ended here,
        // before the temporary folder is deleted, because Windows does not delete the file of a
        // running executable.
        for (const auto &process : m_processes) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    void writePackage(const ZipArchiveBuilder &builder) { ASSERT_TRUE(builder.writeTo(path("Kelvane-1.2.zip"))); }

    void writeStandardPackage()
    {
        // readme.txt lies above the folder that holds Kelvane.exe. That folder is the package
        // root, so the readme must not reach the installation.
        writePackage(ZipArchiveBuilder()
                         .addFile("readme.txt", "outside the package root")
                         .addFile("Kelvane-1.2/Kelvane.exe", NewExe)
                         .addFile("Kelvane-1.2/lib/core.dll", "core 1.2"));
    }

    void writeOldInstallation()
    {
        writeFile(m_installPath + "/Kelvane.exe", "Kelvane 1.1 executable");
        writeFile(m_installPath + "/user.ini", "settings");
    }

    PackageInstaller::Context context() const
    {
        PackageInstaller::Context context;
        context.manifest.appName = QStringLiteral("Kelvane");
        context.manifest.version = QStringLiteral("1.2");
        context.manifest.mainExe = QStringLiteral("Kelvane.exe");
        // The hash goes in as upper case here and just as sha256Hex() returns it in the test of
        // the executable bits. Its letter case must not decide the comparison.
        context.manifest.mainExeSha256 = sha256Hex(NewExe).toUpper();
        context.packagePath = path("Kelvane-1.2.zip");
        context.installPath = m_installPath;
        context.mainExePath = m_installPath + "/Kelvane.exe";
        context.replaceExisting = true;
        return context;
    }

    bool execute(const PackageInstaller::Context &context)
    {
        // The text is filled beforehand so that an empty m_error after a success proves that the
        // installer cleared it, and a message after a failure proves that it was set by this call.
        m_error = QStringLiteral("left over from before");
        return m_installer.execute(context, &m_error);
    }

    // The application running from its executable in the given folder, honouring or ignoring the
    // close request (support/AppProbe.h).
    QProcess *startApplication(const QString &folder, const char *closeRequest)
    {
        const QString executable = folder + "/Kelvane.exe";
        // writeOldInstallation() may have put a plain text file here, which has to make way for an
        // executable that can run.
        QFile::remove(executable);
        EXPECT_TRUE(QDir().mkpath(folder));
        // Each process is held through a pointer, so the address returned stays valid when the
        // vector grows and moves its elements.
        m_processes.push_back(std::make_unique<QProcess>());
        QProcess *process = m_processes.back().get();
        EXPECT_TRUE(appprobe::start(*process, executable, closeRequest));
        return process;
    }

    QStringList backups() const
    {
        // Backups lie beside the installation folder, not in it. Callers that use value(0) on the
        // result get an empty string when there is none, so their comparison fails instead of
        // reading past the end.
        return QDir(QFileInfo(m_installPath).absolutePath()).entryList({"Kelvane.backup.*"}, QDir::Dirs);
    }

    QStringList stagingLeft() const
    {
        return QDir(stagingDirectoryPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QStringList logTexts() const { return UpdateLogFile(path("ProgramData")).texts(); }

    // An install path so long that a package's deep folder fits the staging folder but not it.
    QString installPathTooLongForDeepFolder() const
    {
        // Six names of 200 characters and five slashes make 1,205 characters; the fifteen names of
        // deepFolder() and their slashes make 3,014. Alone, the deep folder leaves room for a
        // staging path below the 4,096 bytes Linux allows, but together they come to 4,219 before
        // the rest is added. Each name stays under the usual limit of 255, so it is the total
        // length that fails.
        return path("Program Files/" + QStringList(6, QString(200, QLatin1Char('i'))).join('/') + "/Kelvane");
    }
    static QByteArray deepFolder() { return QStringList(15, QString(200, QLatin1Char('d'))).join('/').toUtf8(); }

    QString m_installPath;
    PackageInstaller m_installer;
    QString m_error;
    QStringList m_statuses;
    QList<int> m_progress;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

TEST_F(Installer, ReplacesTheInstallationWithThePackageRootAndKeepsTheBackup)
{
    writeStandardPackage();
    writeOldInstallation();

    ASSERT_TRUE(execute(context())) << qPrintable(m_error);

    EXPECT_TRUE(m_error.isEmpty());
    // user.ini is missing from the new tree because the old folder was moved aside whole and not
    // merged; the backup has it.
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "lib", "lib/core.dll"}));
    EXPECT_EQ(readFile(m_installPath + "/Kelvane.exe"), NewExe);
    const QStringList backupFolders = backups();
    ASSERT_EQ(backupFolders.size(), 1);
    EXPECT_TRUE(QRegularExpression("^Kelvane\\.backup\\.\\d{17}$").match(backupFolders.first()).hasMatch());
    const QString backup = QFileInfo(m_installPath).absolutePath() + "/" + backupFolders.first();
    EXPECT_EQ(readFile(backup + "/user.ini"), QByteArray("settings"));
    EXPECT_TRUE(stagingLeft().isEmpty());

    EXPECT_EQ(m_statuses, (QStringList{"staging package", "closing running app", "backup created", "files replaced"}));
    EXPECT_EQ(m_progress.first(), 10);
    EXPECT_EQ(m_progress.last(), 100);
    const QStringList log = logTexts();
    // There is no line about closing, although the status "closing running app" was sent: the
    // status marks the step, while the log records an application that was really closed.
    ASSERT_EQ(log.size(), 4) << qPrintable(log.join('\n'));
    // The first line ends in a time stamp and needs a pattern; the others can be compared exactly.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^staging package: %1/Kelvane-1\\.2-\\d{17}$")
                                       .arg(QRegularExpression::escape(stagingDirectoryPath())))
                    .match(log.at(0)).hasMatch()) << qPrintable(log.at(0));
    EXPECT_EQ(log.mid(1), (QStringList{"hash verified: staged main executable", "backup created: " + backup, "files replaced"}));
}

TEST_F(Installer, FirstInstallWithTheExecutableAtTheTopMakesNoBackup)
{
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile("data/a.bin", "a"));

    ASSERT_TRUE(execute(context())) << qPrintable(m_error);

    // With the executable at the top, the staging folder itself is the package root, so data is
    // copied without a level being cut off.
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "data", "data/a.bin"}));
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_FALSE(m_statuses.contains("backup created"));
    EXPECT_EQ(logTexts().count("files replaced"), 1);
    EXPECT_TRUE(stagingLeft().isEmpty());
}

TEST_F(Installer, NameAndVersionWithSeparatorsStayOneStagingFolder)
{
    writeStandardPackage();
    PackageInstaller::Context unusual = context();
    // Slashes, backslashes and colons become underscores: "../Kel:va\ne" turns into ".._Kel_va_ne"
    // and "1/2" into "1_2". The two dots may stay, since without a separator after them they do
    // not climb out of the staging folder.
    unusual.manifest.appName = QStringLiteral("../Kel:va\\ne");
    unusual.manifest.version = QStringLiteral("1/2");
    // Asking for an executable that the package lacks ends the run after staging, when the folder
    // name is already in the log.
    unusual.manifest.mainExe = QStringLiteral("Missing.exe");

    EXPECT_FALSE(execute(unusual));
    const QString first = logTexts().value(0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^staging package: %1/\\.\\._Kel_va_ne-1_2-\\d{17}$")
                                       .arg(QRegularExpression::escape(stagingDirectoryPath())))
                    .match(first).hasMatch()) << qPrintable(first);
    EXPECT_EQ(m_error, QStringLiteral("The extracted package does not contain Missing.exe."));
    EXPECT_EQ(logTexts().mid(1), QStringList{"update failed: staged main executable missing"});
    EXPECT_TRUE(stagingLeft().isEmpty());
    // The whole product folder is listed to show that nothing was written beside Staging. The
    // staging folder itself stays, only its content goes, and neither a lock file nor a journal is
    // left.
    EXPECT_EQ(treeOf(path("ProgramData/Orvessa/Kelvane")), (QStringList{"Logs", "Logs/updater.log", "Staging"}));
}

TEST_F(Installer, CopyFailureRollsBackToThePreviousInstallation)
{
    m_installPath = installPathTooLongForDeepFolder();
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile(deepFolder() + "/file.dat", "deep"));
    writeOldInstallation();

    // The old folder has already been moved to the backup when the copy meets the path limit.
    // Getting both old files back therefore means removing the partial copy and moving the backup
    // into its place, after which no backup is left.
    EXPECT_FALSE(execute(context()));

    EXPECT_TRUE(m_error.startsWith("Failed to create directory: ") || m_error.startsWith("Failed to copy file from "))
        << qPrintable(m_error);
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "user.ini"}));
    EXPECT_EQ(readFile(m_installPath + "/Kelvane.exe"), QByteArray("Kelvane 1.1 executable"));
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(stagingLeft().isEmpty());
    // The rollback ends before the failure is logged, so when "update failed" appears the old
    // installation is in place again.
    EXPECT_EQ(logTexts().mid(logTexts().size() - 3),
              (QStringList{"rollback started", "rollback completed", "update failed: file replacement failed"}));
}

TEST_F(Installer, CopyFailureOfAFirstInstallRemovesTheNewFolder)
{
    m_installPath = installPathTooLongForDeepFolder();
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile(deepFolder() + "/file.dat", "deep"));

    EXPECT_FALSE(execute(context()));
    // A first install has no backup to restore, so undoing it means deleting the folder the
    // installer made.
    EXPECT_FALSE(QFileInfo::exists(m_installPath));
    EXPECT_TRUE(stagingLeft().isEmpty());
}

struct UnsafeRoot {
    const char *name;
    QString installPath; // "@" stands for the world folder
    // The path as the message must show it: uniform slashes, none at the end, letter case kept. An
    // empty value selects the other message, the one for an empty path.
    QString normalized;
};

// Installer already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class InstallerSafeRoot : public Installer, public ::testing::WithParamInterface<UnsafeRoot> {};

TEST_P(InstallerSafeRoot, RefusesWithoutTouchingTheDisk)
{
    writeStandardPackage();
    PackageInstaller::Context unsafe = context();
    unsafe.installPath = QString(GetParam().installPath).replace("@", m_root.path());

    EXPECT_FALSE(execute(unsafe));

    const QString normalized = QString(GetParam().normalized).replace("@", m_root.path());
    EXPECT_EQ(m_error, normalized.isEmpty()
                           ? QStringLiteral("Install path is empty.")
                           : QStringLiteral("The install path is not safe for automatic replacement: %1").arg(normalized));
    // The log and the staging folder lie below this folder, so its absence shows that the refusal
    // came before either was created.
    EXPECT_FALSE(QFileInfo::exists(path("ProgramData/Orvessa")));
    EXPECT_TRUE(m_statuses.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Roots, InstallerSafeRoot,
    ::testing::Values(
        UnsafeRoot{"Empty", QString(), QString()},
        UnsafeRoot{"FileSystemRoot", QStringLiteral("/"), absoluteRootedPath(QStringLiteral("/"))},
        UnsafeRoot{"FileSystemRootBackslash", QStringLiteral("\\"), absoluteRootedPath(QStringLiteral("/"))},
        UnsafeRoot{"ProgramFilesUpperCaseBackslashes", QStringLiteral("@\\PROGRAM FILES\\"), QStringLiteral("@/PROGRAM FILES")},
        UnsafeRoot{"SystemRootMixedCase", QStringLiteral("@/wInDoWs/"), QStringLiteral("@/wInDoWs")}),
    [](const ::testing::TestParamInfo<UnsafeRoot> &info) { return std::string(info.param.name); });

TEST_F(Installer, RelativeInstallPathIsMadeAbsoluteBeforeTheTest)
{
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_root.path()));
    PackageInstaller::Context relative = context();
    // As it stands this name matches no protected folder. Resolved against the current directory,
    // it is the ProgramFiles folder of the temporary machine and has to be refused.
    relative.installPath = QStringLiteral("Program Files");
    const bool installed = execute(relative);
    // The current directory belongs to the whole process, so it is put back before an expectation
    // is evaluated and before the temporary folder is deleted.
    QDir::setCurrent(previous);

    EXPECT_FALSE(installed);
    EXPECT_EQ(m_error, "The install path is not safe for automatic replacement: " + QDir(m_root.path()).absolutePath() + "/Program Files");
}

TEST_F(Installer, HashMismatchLeavesTheInstallationAlone)
{
    writeStandardPackage();
    writeOldInstallation();
    PackageInstaller::Context wrongHash = context();
    wrongHash.manifest.mainExeSha256 = sha256Hex("something else");

    EXPECT_FALSE(execute(wrongHash));
    EXPECT_EQ(m_error, QStringLiteral("The staged executable failed SHA256 verification."));
    // A hash mismatch is logged as this one line, without the "update failed" line that other
    // failures write.
    EXPECT_EQ(logTexts().mid(1), QStringList{"hash verified failed: staged main executable"});
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "user.ini"}));
    EXPECT_TRUE(stagingLeft().isEmpty());
}

TEST_F(Installer, HostileArchiveFailsTheExtractionStep)
{
#ifdef _WIN32
    GTEST_SKIP() << "the entry checks are the PowerShell script's own, which the test powershell.exe does not run";
#endif
    // The entry climbs two levels with backslashes, which are ordinary characters in a file name
    // on Linux. It must be refused there too, so the check cannot rely on the separator of the
    // platform.
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile("..\\..\\evil.dll", "x"));
    writeOldInstallation();

    EXPECT_FALSE(execute(context()));
    EXPECT_EQ(m_error, QStringLiteral("ZIP extraction failed (exit code: 1).\nUnsafe ZIP entry: ..\\..\\evil.dll\n"));
    EXPECT_EQ(logTexts().mid(1), QStringList{"update failed: staging extraction failed"});
    EXPECT_TRUE(stagingLeft().isEmpty());
    EXPECT_EQ(readFile(m_installPath + "/Kelvane.exe"), QByteArray("Kelvane 1.1 executable"));
}

TEST_F(Installer, OutOfSpaceStopsBeforeTheRunningAppOrTheInstallationIsTouched)
{
#ifdef _WIN32
    GTEST_SKIP() << "the test powershell.exe cannot stage a sparse file larger than the volume";
#else
    // Should the test ever be passed, the copy fails at once on the deep folder instead of
    // writing the sparse file out.
    m_installPath = installPathTooLongForDeepFolder();
    const QByteArray deep = deepFolder();
    writeOldInstallation();
    QProcess *app = startApplication(m_installPath, "honour");
    // A sparse file larger than the free space of the volume, staged by a scripted extraction.
    const qint64 tooLarge = QStorageInfo(m_root.path()).bytesAvailable() + (Q_INT64_C(1) << 30);
    // $6 is the sixth argument of the extraction call, the staging folder. No package is written,
    // since the script makes the staged tree itself. The executable gets the right bytes because
    // the hash check comes before the space check. truncate sets a length without filling blocks,
    // so the file counts as 1 GiB more than is free while taking up almost nothing.
    scriptInterpreter("printf '%s' '" + NewExe + "' > \"$6/Kelvane.exe\" && mkdir -p \"$6/" + deep
                      + "\" && truncate -s " + QByteArray::number(tooLarge) + " \"$6/" + deep + "/huge.dat\"");

    EXPECT_FALSE(execute(context()));

    EXPECT_TRUE(m_error.startsWith("There is not enough free space in the selected install location.\n\nFolder: "
                                   + m_installPath + "\n"))
        << qPrintable(m_error);
    EXPECT_EQ(logTexts().mid(1), (QStringList{"hash verified: staged main executable",
                                              "update failed: install location is out of space"}));
    EXPECT_EQ(m_statuses, QStringList{"staging package"});
    // An installation that cannot fit must not cost the user a running application, so the space
    // check has to stay ahead of the close request.
    EXPECT_EQ(app->state(), QProcess::Running);
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "user.ini"}));
    EXPECT_TRUE(stagingLeft().isEmpty());
#endif
}

TEST_F(Installer, InstallFolderThatCannotBeCreatedFailsWithItsPath)
{
    writeStandardPackage();
    // A file in the place of a parent folder makes creation fail whatever the permissions are, so
    // the test also holds for root.
    writeFile(path("Program Files/blocker"), "a file where a folder is needed");
    PackageInstaller::Context blocked = context();
    blocked.installPath = path("Program Files/blocker/Kelvane");

    EXPECT_FALSE(execute(blocked));

    EXPECT_EQ(m_error, "Failed to create install directory: " + blocked.installPath);
    // mid(2) skips the staging and hash lines: the failure comes after the package has been staged
    // and verified.
    EXPECT_EQ(logTexts().mid(2), QStringList{"update failed: install directory creation failed"});
    EXPECT_FALSE(m_statuses.contains("files replaced"));
    EXPECT_TRUE(stagingLeft().isEmpty());
}

TEST_F(Installer, MissingInterpreterFailsAtOnceWithTheStartFailure)
{
    writeStandardPackage();
    removeInterpreter();
    EXPECT_FALSE(execute(context()));
    // The extractor's own text reaches the caller unchanged.
    EXPECT_EQ(m_error, QStringLiteral("Failed to start PowerShell.\nMake sure PowerShell is available on this system."));
    EXPECT_TRUE(stagingLeft().isEmpty());
}

TEST_F(Installer, ApplicationThatHonoursTheCloseRequestIsClosedAndOthersAreLeftAlone)
{
    writeStandardPackage();
    writeOldInstallation();
    QProcess *app = startApplication(m_installPath, "honour");
    QProcess *namesake = startApplication(path("elsewhere"), "honour");
    PackageInstaller::Context staleRecord = context();
    // The recorded executable path leads nowhere, so the application has to be found through the
    // install path. The namesake has the same file name in another folder, which rules out a match
    // by name alone.
    staleRecord.mainExePath = path("gone/Kelvane.exe");

    ASSERT_TRUE(execute(staleRecord)) << qPrintable(m_error);

    // The process has already been closed by the installer; this wait lets the QProcess object
    // notice it and take the exit status.
    EXPECT_TRUE(app->waitForFinished(1000));
    EXPECT_TRUE(appprobe::endedByCloseRequest(*app));
    EXPECT_EQ(namesake->state(), QProcess::Running);
    EXPECT_EQ(logTexts().count("app close requested"), 1);
    EXPECT_EQ(logTexts().count("app terminated"), 0);
}

TEST_F(Installer, ApplicationThatIgnoresTheCloseRequestIsTerminatedAfterTheTimeOut)
{
    writeStandardPackage();
    writeOldInstallation();
    QProcess *app = startApplication(m_installPath, "ignore");
    PackageInstaller::Context shortWait = context();
    // The time limit is cut to 300 ms because the probe ignores the request and the installer
    // waits for the limit in full.
    shortWait.closeTimeoutMs = 300;

    ASSERT_TRUE(execute(shortWait)) << qPrintable(m_error);

    EXPECT_TRUE(app->waitForFinished(1000));
    // The two lines exclude each other. "app close requested" stands for an application that left
    // by itself, so a request that went unanswered is not logged under that name.
    EXPECT_EQ(logTexts().count("app terminated"), 1);
    EXPECT_EQ(logTexts().count("app close requested"), 0);
    EXPECT_EQ(readFile(m_installPath + "/Kelvane.exe"), NewExe);
}

TEST_F(Installer, WithoutCloseRunningAppNoProcessIsTouched)
{
    writeStandardPackage();
    writeOldInstallation();
    QProcess *app = startApplication(m_installPath, "honour");
    PackageInstaller::Context keepRunning = context();
    keepRunning.closeRunningApp = false;

    // The folder is replaced around the running process, whose executable moves into the backup
    // with the rest of the old installation.
    ASSERT_TRUE(execute(keepRunning)) << qPrintable(m_error);
    EXPECT_FALSE(m_statuses.contains("closing running app"));
    EXPECT_EQ(app->state(), QProcess::Running);
}

TEST_F(Installer, ReplaceExistingFalseCopiesOverTheFolderAndKeepsItOnFailure)
{
    // The package has a folder named user.ini where the installation has a file, so the copy must
    // fail at that point.
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile("user.ini/inside", "folder"));
    writeOldInstallation();
    PackageInstaller::Context noReplace = context();
    noReplace.replaceExisting = false;

    EXPECT_FALSE(execute(noReplace));
    EXPECT_TRUE(m_error.startsWith("Failed to create directory: ") || m_error.startsWith("Failed to copy file from "))
        << qPrintable(m_error);
    // There is no backup in this mode, so files copied before the failure are not taken back. That
    // is why user.ini is checked here and the content of Kelvane.exe is not.
    EXPECT_EQ(readFile(m_installPath + "/user.ini"), QByteArray("settings")) << "the previous installation stays";
    EXPECT_TRUE(backups().isEmpty());
    // closeRunningApp keeps its default here, so it is replaceExisting being false that leaves the
    // closing step out.
    EXPECT_FALSE(m_statuses.contains("closing running app"));
}

#ifndef _WIN32
TEST_F(Installer, ExecutableBitsOfTheArchiveReachTheInstallationAndTheMainExecutableAlwaysRuns)
{
    const QByteArray script = "#!/bin/sh\necho started\n";
    // Kelvane.exe is packed with mode 0644, so its execute bits cannot come from the archive and
    // the installer has to add them. data.txt has the same mode and must stay without them, while
    // helper.sh brings its own.
    writePackage(ZipArchiveBuilder()
                     .addFile("Kelvane.exe", script, 0644)
                     .addFile("tools/helper.sh", script, 0755)
                     .addFile("data.txt", "data", 0644));
    writeOldInstallation();
    PackageInstaller::Context scripted = context();
    scripted.manifest.mainExeSha256 = sha256Hex(script);

    ASSERT_TRUE(execute(scripted)) << qPrintable(m_error);

    const QFile::Permissions exe = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(m_installPath + "/Kelvane.exe") & exe, exe);
    EXPECT_EQ(QFile::permissions(m_installPath + "/tools/helper.sh") & exe, exe);
    EXPECT_FALSE(QFile::permissions(m_installPath + "/data.txt") & exe);
    QProcess kelvane;
    kelvane.start(m_installPath + "/Kelvane.exe", {});
    ASSERT_TRUE(kelvane.waitForFinished(5000)) << qPrintable(kelvane.errorString());
    EXPECT_EQ(kelvane.readAllStandardOutput(), QByteArray("started\n"));
}

TEST_F(Installer, AnInstallationOfAnotherAccountStaysTheirsAndTheBackupKeepsItsOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to another account";
    // The ids need no account on the machine, since root may give a file to any number.
    constexpr uid_t user = 4242;
    constexpr gid_t group = 4343;
    writeStandardPackage();
    writeOldInstallation();
    // Ownership is handed over for the folder and the executable but not for user.ini, which stays
    // with root. The backup can then show that its files were not given a new owner along the way.
    ASSERT_EQ(::lchown(QFile::encodeName(m_installPath).constData(), user, group), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(m_installPath + "/Kelvane.exe").constData(), user, group), 0);

    ASSERT_TRUE(execute(context())) << qPrintable(m_error);

    QStringList entries = treeOf(m_installPath);
    // The empty entry stands for the installation folder itself, so its owner is checked together
    // with its content.
    entries.prepend(QString());
    for (const QString &entry : entries) {
        const QFileInfo info(m_installPath + "/" + entry);
        // lib and core.dll have no counterpart in the old installation. Their owner therefore
        // cannot come from matching file by file and has to follow the installation as a whole.
        EXPECT_EQ(info.ownerId(), user) << qPrintable(entry);
        EXPECT_EQ(info.groupId(), group) << qPrintable(entry);
    }
    const QString backup = QFileInfo(m_installPath).absolutePath() + "/" + backups().value(0);
    EXPECT_EQ(QFileInfo(backup).ownerId(), user);
    EXPECT_EQ(QFileInfo(backup + "/user.ini").ownerId(), 0u) << "the backup's files are left as they were";
}
#endif

TEST_F(Installer, LeftoversOfAnInterruptedStagingGoBeforeTheNextStaging)
{
    writeStandardPackage();
    // One leftover looks like a staging folder of the installer and the other does not. Both have
    // to go, so the cleaning cannot depend on the name.
    writeFile(stagingDirectoryPath() + "/Kelvane-1.2-20240101000000000/Kelvane.exe", "half");
    writeFile(stagingDirectoryPath() + "/stray.tmp", "x");

    ASSERT_TRUE(execute(context())) << qPrintable(m_error);
    EXPECT_TRUE(stagingLeft().isEmpty()) << qPrintable(stagingLeft().join(' '));
}

TEST_F(Installer, AnotherLiveInstallationKeepsTheInstallerAndTheRecoveryOut)
{
    writeStandardPackage();
    writeOldInstallation();
    writeFile(stagingDirectoryPath() + "/Kelvane-1.2-20240101000000000/Kelvane.exe", "in use");
    // Held by a live process: this one.
    QLockFile other(productDataPath() + "/installation.lock");
    ASSERT_TRUE(other.tryLock(0));

    EXPECT_FALSE(execute(context()));
    EXPECT_EQ(m_error, QStringLiteral("Another installation of Kelvane is in progress."));
    EXPECT_EQ(logTexts(), QStringList{"update failed: another installation is in progress"});
    // With the lock taken, the recovery reports that it found nothing. Acting on the state of a
    // live installation would pull its files away while it is still working.
    EXPECT_EQ(PackageInstaller().recoverInterruptedInstallation().found, false);
    EXPECT_EQ(stagingLeft(), QStringList{"Kelvane-1.2-20240101000000000"}) << "a live installation's folder stays";
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "user.ini"}));
}

TEST_F(Installer, JournalOfASuccessStaysUntilTheCallerHasRecordedTheState)
{
    writeStandardPackage();
    writeOldInstallation();
    // This second journal object reads the same record from disk but does not hold the lock, so it
    // sees what another process would see.
    InstallationJournal journal;

    ASSERT_TRUE(execute(context())) << qPrintable(m_error);

    const std::optional<InstallationJournal::Record> record = journal.read();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->filesReplaced);
    EXPECT_EQ(record->installPath, m_installPath);
    EXPECT_EQ(record->backupPath, QFileInfo(m_installPath).absolutePath() + "/" + backups().value(0));
    EXPECT_EQ(record->version, QStringLiteral("1.2"));
    EXPECT_FALSE(journal.lock()) << "the installer keeps the lock";
    // The installer that holds the lock is refused as well. A second run would otherwise replace
    // the record of the first before the caller has stored its result.
    EXPECT_FALSE(execute(context()));
    EXPECT_EQ(m_error, QStringLiteral("Another installation of Kelvane is in progress."));

    // This call drops both the record and the lock; until it is made, further installations are
    // refused.
    m_installer.completeInstallation();
    EXPECT_FALSE(journal.read().has_value());
    EXPECT_TRUE(journal.lock());
}

TEST_F(Installer, AFailedCopyLeavesNoJournal)
{
    m_installPath = installPathTooLongForDeepFolder();
    writePackage(ZipArchiveBuilder().addFile("Kelvane.exe", NewExe).addFile(deepFolder() + "/file.dat", "deep"));
    writeOldInstallation();

    EXPECT_FALSE(execute(context()));
    EXPECT_FALSE(InstallationJournal().read().has_value());
    // After a failure that was rolled back, the installer clears record and lock itself, so the
    // caller has no completeInstallation() to make as it has after a success.
    EXPECT_TRUE(InstallationJournal().lock());
}

TEST_F(Installer, AJournalLeftWithoutItsOwnerIsFinishedBeforeAnotherInstallation)
{
    writeStandardPackage();
    writeOldInstallation();
    // No lock is held for this record, so it is the journal alone that stops execute(). It says
    // that the files are in place, and such a record stays through a recovery until
    // completeInstallation() removes it.
    ASSERT_TRUE(InstallationJournal().write({m_installPath, QString(), "1.2", "Kelvane.exe", true}));

    EXPECT_FALSE(execute(context()));
    EXPECT_EQ(m_error, QStringLiteral("An interrupted installation of Kelvane is still to be finished."));
    EXPECT_EQ(treeOf(m_installPath), (QStringList{"Kelvane.exe", "user.ini"}));
}

// What the next cycle finds of an installation that was killed, and what it leaves.
struct InterruptedInstallation {
    const char *name;
    bool backupMade;       // the previous installation was moved aside
    bool backupRecorded;   // the journal names a backup
    bool backupBeside;     // ... beside the installation folder, as the installer names it
    bool partialCopy;      // part of the new installation is in the installation folder
    bool filesReplaced;
    // Outcome.
    bool found;
    // Also true when little has to be undone: for a first installation the partial folder is
    // removed, and for a run killed before the move the old installation is simply left where it
    // is.
    bool rolledBack;
    QStringList installed; // the installation folder's tree afterwards; empty: no folder
};

// GoogleTest finds this overload through the type of its argument and prints the name of the row
// instead of the bytes of the struct.
void PrintTo(const InterruptedInstallation &row, std::ostream *out)
{
    *out << row.name;
}

class InstallerRecovery : public Installer, public ::testing::WithParamInterface<InterruptedInstallation> {};

TEST_P(InstallerRecovery, UndoesAnUnfinishedOneAndReportsAFinishedOne)
{
    const InterruptedInstallation &row = GetParam();
    const QString parent = QFileInfo(m_installPath).absolutePath();
    const QString backup = row.backupBeside ? parent + "/Kelvane.backup.20240101000000000" : path("elsewhere/Kelvane.backup.20240101000000000");
    // The old installation goes to one place: into the backup if the move took place, or into the
    // installation folder if a backup was recorded but not yet made. With neither flag the row
    // plays a first installation.
    if (row.backupMade) {
        writeFile(backup + "/Kelvane.exe", "Kelvane 1.1 executable");
        writeFile(backup + "/user.ini", "settings");
    } else if (row.backupRecorded) {
        writeOldInstallation();
    }
    if (row.partialCopy)
        writeFile(m_installPath + "/Kelvane.exe", NewExe);
    if (row.filesReplaced)
        writeFile(m_installPath + "/lib/core.dll", "core 1.2");
    writeFile(stagingDirectoryPath() + "/Kelvane-1.2-20240101000000000/Kelvane.exe", NewExe);
    // The record is written without taking the lock, which matches an installer that was killed:
    // its journal remains, but nobody holds the lock and the recovery can go ahead.
    ASSERT_TRUE(InstallationJournal().write({m_installPath, row.backupRecorded ? backup : QString(), "1.2", "Kelvane.exe", row.filesReplaced}));

    PackageInstaller recovering;
    const PackageInstaller::Recovery recovery = recovering.recoverInterruptedInstallation();

    EXPECT_EQ(recovery.found, row.found);
    EXPECT_EQ(recovery.rolledBack, row.rolledBack);
    EXPECT_EQ(recovery.filesReplaced, row.found && row.filesReplaced);
    EXPECT_EQ(treeOf(m_installPath), row.installed);
    EXPECT_EQ(QFileInfo::exists(m_installPath), !row.installed.isEmpty());
    EXPECT_TRUE(stagingLeft().isEmpty());
    if (row.rolledBack) {
        EXPECT_FALSE(QFileInfo::exists(backup));
        if (!row.installed.isEmpty()) {
            EXPECT_EQ(readFile(m_installPath + "/Kelvane.exe"), QByteArray("Kelvane 1.1 executable"));
        }
        EXPECT_EQ(logTexts(), QStringList{"interrupted update rolled back: " + m_installPath});
    } else {
        // Without a rollback the backup is left as it was, whether it belongs to a finished
        // installation or lies in a folder the recovery must not touch.
        EXPECT_EQ(QFileInfo::exists(backup), row.backupMade);
        EXPECT_TRUE(logTexts().isEmpty());
    }
    // A finished one keeps its journal until its state is recorded; every other one is done.
    EXPECT_EQ(InstallationJournal().read().has_value(), recovery.filesReplaced);
    // Rows whose journal is already gone make this call too, and it must simply find nothing to
    // remove.
    recovering.completeInstallation();
    EXPECT_FALSE(InstallationJournal().read().has_value());
}

// After the name come five flags for the state found, then found, rolledBack and the resulting
// tree. In KilledBeforeTheBackupMove the journal names a backup that does not exist; this has to
// be read as "not moved yet", because deleting the installation folder first would lose the only
// copy. In the last row the backup lies elsewhere, so the journal is dropped and nothing else
// changes: the partial Kelvane.exe stays, and so does the folder named as backup.
INSTANTIATE_TEST_SUITE_P(
    Journals, InstallerRecovery,
    ::testing::Values(
        InterruptedInstallation{"CopyUnfinishedAfterTheBackup", true, true, true, true, false, true, true,
                                {"Kelvane.exe", "user.ini"}},
        InterruptedInstallation{"KilledBeforeTheBackupMove", false, true, true, false, false, true, true,
                                {"Kelvane.exe", "user.ini"}},
        InterruptedInstallation{"FirstInstallationUnfinished", false, false, true, true, false, true, true, {}},
        InterruptedInstallation{"FilesAllInPlace", true, true, true, true, true, true, false,
                                {"Kelvane.exe", "lib", "lib/core.dll"}},
        InterruptedInstallation{"BackupNotBesideTheInstallationIsNoJournalOfOurs", true, true, false, true, false, false,
                                false, {"Kelvane.exe"}}),
    [](const ::testing::TestParamInfo<InterruptedInstallation> &info) { return std::string(info.param.name); });

TEST_F(Installer, LocatesTheExecutableInAnySubFolderInAnyLetterCase)
{
    writeFile(path("stage/a/b/KELVANE.EXE"), "x");
    // The result is the folder that holds the executable, not the file, and the name matches in
    // spite of its different letter case.
    EXPECT_EQ(m_installer.locatePackageRoot(path("stage"), "Kelvane.exe"), path("stage/a/b"));
    // The deeper match is still there, so this shows that the one nearest the top wins.
    writeFile(path("stage/Kelvane.exe"), "x");
    EXPECT_EQ(m_installer.locatePackageRoot(path("stage"), "Kelvane.exe"), path("stage"));
    EXPECT_EQ(m_installer.locatePackageRoot(path("stage"), "Other.exe"), QString());
}

TEST_F(Installer, QuitDuringTheExtractionEndsTheWaitAndTheInterpreter)
{
#ifdef _WIN32
    playInterpreter("sleep 60000");
#else
    const QString pidFile = path("interpreter.pid");
    // $$ is the process id of the shell, and exec lets sleep take over that same process. The
    // number in the file therefore belongs to the process that has to be gone later.
    scriptInterpreter("echo $$ > '" + pidFile.toUtf8() + "'; exec sleep 60");
#endif
    // Like a service stop: every event loop of the thread is told to end.
    QTimer::singleShot(500, &m_application, [] { QCoreApplication::exit(0); });
    QString error = QStringLiteral("untouched");

    // The timer ends the wait after 500 ms, long before the interpreter would finish. Neither a
    // finish nor an error has been signalled by then, and this must count as a failure, with the
    // installer's general text in place of a message from the extractor.
    EXPECT_FALSE(m_installer.extractToStaging(path("package.zip"), path("stage"), &error));
    EXPECT_EQ(error, QStringLiteral("Failed to extract package to staging directory."));
#ifdef _WIN32
    // The test powershell.exe records its call as "<creation time>-<pid>.call".
    const QStringList calls = QDir(m_powerShell.recordFolder()).entryList({QStringLiteral("*.call")}, QDir::Files);
    ASSERT_EQ(calls.size(), 1);
    // Everything after the first dash and before the next dot is the pid. toLong() gives 0 for
    // text that is not a number, which the assertion below catches.
    const long pid = calls.constFirst().section(QLatin1Char('-'), 1).section(QLatin1Char('.'), 0, 0).toLong();
    ASSERT_NE(pid, 0);
    const auto running = platform::snapshotProcesses();
    // The snapshot may be absent, and the search below dereferences it, so the test has to stop
    // here in that case.
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(std::none_of(running->begin(), running->end(), [pid](const platform::ProcessEntry &entry) { return entry.processId == pid; }))
        << "the interpreter is ended";

    playInterpreter("exit 1");
#else
    const QByteArray pid = readFile(pidFile).trimmed();
    // An empty text would mean that the interpreter had not written its id before the quit, and
    // the check below would then say nothing about it.
    ASSERT_FALSE(pid.isEmpty());
    // The entry in /proc goes away once the parent has collected the exit status. Killing the
    // interpreter without waiting for it would leave a zombie that still has an entry.
    EXPECT_FALSE(QFileInfo::exists("/proc/" + pid)) << "the interpreter is ended";

    scriptInterpreter("exit 1");
#endif
    // A null error pointer is allowed here as well, this time with an interpreter that ends by
    // itself with exit code 1.
    EXPECT_FALSE(m_installer.extractToStaging(path("package.zip"), path("stage"), nullptr));
}

} // namespace
} // namespace UpdateCore
