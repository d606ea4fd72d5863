// The toast on Windows: Windows PowerShell started detached with the toast script as
// -EncodedCommand; the test powershell.exe in a test SystemRoot records each start.

#include "notifier/ToastDisplay.h"

#include "support/ScopedEnvironment.h"
#include "support/TestApplication.h"
#include "support/TestPowerShell.h"
#include "support/WaitUntil.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The encoded script follows these as the fifth and last argument.
const QStringList FixedArguments{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                 QStringLiteral("-EncodedCommand")};

// The script's statements, in their order.
const QStringList ScriptStatements{
    QStringLiteral("$ErrorActionPreference = 'Stop'"),
    QStringLiteral("[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] > $null"),
    QStringLiteral("[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] > $null"),
    QStringLiteral("New-Object Windows.Data.Xml.Dom.XmlDocument"),
    QStringLiteral(".LoadXml('"),
    QStringLiteral("New-Object Windows.UI.Notifications.ToastNotification "),
    QStringLiteral("[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Orvessa.Kelvane.Minstrove').Show("),
};

// The script of one call's arguments, after checking the fixed ones and the encoding.
QString scriptOf(const QStringList &arguments)
{
    // An empty result stands for arguments of the wrong form, so callers need to check only for an
    // empty script.
    if (arguments.size() != 5 || arguments.mid(0, 4) != FixedArguments)
        return QString();
    // The pattern alone would accept "QQ=", which has three characters; the length check rejects
    // it, while "QQ==" with four passes both.
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]+={0,2}$"));
    if (!base64.match(arguments.at(4)).hasMatch() || arguments.at(4).size() % 4 != 0)
        return QString();
    return TestPowerShell::decodedCommand(arguments.at(4));
}

struct ScriptCase {
    const char *name;
    QString title;
    QString message;
};

class ToastScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ToastScript, CarriesTheToastXmlLiterallyInOneLine)
{
    const QString script = scriptOf(Minstrove::toastArguments(GetParam().title, GetParam().message));
    // Checked first, because an empty script would pass the line break check below without proving
    // anything.
    ASSERT_FALSE(script.isEmpty());
    EXPECT_FALSE(script.contains(QLatin1Char('\n')));
    // The XML stands in a single-quoted PowerShell literal, and the template has apostrophes of
    // its own around ToastGeneric. They must be doubled in the script, and reading the literal
    // back must give exactly the XML.
    EXPECT_EQ(TestPowerShell::literalAfter(script, QStringLiteral(".LoadXml(")),
              Minstrove::toastXml(GetParam().title, GetParam().message));
    qsizetype at = 0;
    for (const QString &statement : ScriptStatements) {
        const qsizetype found = script.indexOf(statement, at);
        EXPECT_GE(found, at) << "missing or out of order: " << statement.toStdString() << "\n" << script.toStdString();
        // A missing statement gives -1, and qMax then keeps the last good position: after a find
        // at 40 and a miss, the search goes on from 40, so one missing statement is not reported
        // again for those after it.
        at = qMax(at, found);
    }
}

// PowerShell also takes the typographic quotes U+2018 to U+201B as single quotes, and toastXml
// leaves such quotes unescaped, so without doubling they would end the literal early.
INSTANTIATE_TEST_SUITE_P(
    Notices, ToastScript,
    ::testing::Values(
        ScriptCase{"Plain", QStringLiteral("Kelvane updated"), QStringLiteral("The required update was installed successfully.")},
        ScriptCase{"ApostropheAndEntities", QStringLiteral("Tom & <Jerry>"), QStringLiteral("It's a &amp;")},
        ScriptCase{"TypographicQuotes", QStringLiteral("\u2018a\u2019 \u201a\u201b"), QStringLiteral("m")},
        ScriptCase{"PlaceholdersInTheTexts", QStringLiteral("50%2 off"), QStringLiteral("%1 and %2")},
        ScriptCase{"EmptyTitle", QString(), QStringLiteral("m")}),
    [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

TEST(ToastProgram, IsWindowsPowerShellUnderSystemRootWithForwardSlashes)
{
    ScopedEnvironment environment;
    environment.set("SystemRoot", "D:\\Win");
    // The value of SystemRoot is used as it stands, backslash included; the forward slashes belong
    // to the part appended to it.
    EXPECT_EQ(Minstrove::toastProgramPath(), QStringLiteral("D:\\Win/System32/WindowsPowerShell/v1.0/powershell.exe"));
    // Without the variable the path falls back to C:/Windows.
    environment.unset("SystemRoot");
    EXPECT_EQ(Minstrove::toastProgramPath(), QStringLiteral("C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
}

class ToastStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(powerShell.install());
        // Must name the same folder that powerShell installs into, as toastProgramPath builds the
        // program's path from this variable.
        m_environment.set("SystemRoot", m_root.filePath(QStringLiteral("Windows")).toUtf8());
        m_environment.set(TestPowerShell::RecordVariable, powerShell.recordFolder().toUtf8());
        // Removes a value that the surrounding environment may have set, so that it cannot reach
        // the test program.
        m_environment.unset(TestPowerShell::PlayVariable);
    }

    TestApplication m_application;
    QTemporaryDir m_root;
    // Its initializer uses m_root, so it has to be declared after it.
    TestPowerShell powerShell{m_root.filePath(QStringLiteral("Windows"))};
    ScopedEnvironment m_environment;
};

TEST_F(ToastStart, EachNoticeStartsItsOwnPowerShell)
{
    Minstrove::showToast(QStringLiteral("Kelvane update"), QStringLiteral("A required platform update has started."));
    Minstrove::showToast(QStringLiteral("Kelvane updated"), QStringLiteral("The required update was installed successfully."));

    // showToast starts PowerShell detached and does not wait for it, so the records have to be
    // polled for. Waiting for at least two and then asserting exactly two also catches an extra
    // start already recorded by then.
    ASSERT_TRUE(waitUntil([&] { return powerShell.calls().size() >= 2; }, 15000));
    const QList<QStringList> calls = powerShell.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(TestPowerShell::literalAfter(scriptOf(calls.at(0)), QStringLiteral(".LoadXml(")),
              Minstrove::toastXml(QStringLiteral("Kelvane update"), QStringLiteral("A required platform update has started.")));
    EXPECT_EQ(TestPowerShell::literalAfter(scriptOf(calls.at(1)), QStringLiteral(".LoadXml(")),
              Minstrove::toastXml(QStringLiteral("Kelvane updated"), QStringLiteral("The required update was installed successfully.")));
}

TEST_F(ToastStart, NoticeTooLongForAWindowsCommandLineShowsNothing)
{
    GTEST_SKIP() << "wine starts command lines longer than the 32767 characters that Windows allows";
}

} // namespace
