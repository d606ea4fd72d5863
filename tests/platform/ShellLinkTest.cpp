/*
 * Saves links through the COM-style objects and reads them back with readShellLink, on Windows as
 * .lnk files and elsewhere as desktop entries. saveLink is the common path: on a fresh thread it
 * enters an apartment, fills a link, sets and commits the application id in the property store,
 * then saves through the persist file. That order matters, since a link cannot be created outside
 * an apartment and an uncommitted property is not saved. The tests cover apartment counting,
 * escaping of awkward field texts, and what is left on disk after a save succeeds or fails.
 */
#include "platform/shell_link.h"
#include "support/OwnProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace platform::shell;

std::u16string u16(const QString &text) { return text.toStdU16String(); }

#ifndef _WIN32
// A file that cannot be opened gives empty bytes, so a missing link shows up as a failed
// comparison in the calling test.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
#endif

// Qt on Windows takes a .lnk for a link to its target, and lists one whose target is missing
// only among System entries.
const QDir::Filters EveryEntry = QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System;

// Runs the body on a thread of its own, so that it starts outside any apartment.
template <typename Body>
void onFreshThread(Body body)
{
    // An apartment belongs to a thread, so a new thread keeps one test's entries from leaking into
    // the next. Joining before the return lets bodies capture the caller's locals by reference. An
    // ASSERT inside a body leaves that body only, not the test.
    std::thread thread(body);
    thread.join();
}

// Builds and saves a link with every field, inside an apartment of its own.
Result saveLink(const ShellLinkFields &fields, const QString &path, bool commit = true)
{
    // Stays Failed unless a step below overwrites it. The thread writes it and this function reads
    // it after the join, so no lock is needed.
    Result result = Result::Failed;
    onFreshThread([&] {
        // Declared before the link, store, value and file, and therefore destroyed last: those
        // objects are released while the apartment is still open, also on the early returns.
        const ApartmentScope apartment(Apartment::SingleThreaded);
        ShellLink link;
        if ((result = ShellLink::create(link)) != Result::Success)
            return;
        link.setPath(fields.targetPath);
        link.setArguments(fields.arguments);
        link.setWorkingDirectory(fields.workingDirectory);
        link.setDescription(fields.description);
        link.setIconLocation(fields.iconPath, fields.iconIndex);
        PropertyStore store;
        PropertyValue value;
        // The chain stops at the first step that fails and leaves that step's code in result. With
        // commit false the last step is skipped and result keeps the Success of setValue, so the
        // link is still saved, without the id taking effect.
        if ((result = link.queryPropertyStore(store)) != Result::Success
            || (result = PropertyValue::fromString(fields.appUserModelId, value)) != Result::Success
            || (result = store.setValue(PropertyKey::AppUserModelId, value)) != Result::Success
            || (commit && (result = store.commit()) != Result::Success))
            return;
        PersistFile file;
        if ((result = link.queryPersistFile(file)) != Result::Success)
            return;
        result = file.save(u16(path));
    });
    return result;
}

// Uses EXPECT throughout, so one run reports each field that differs. The application id is left
// out under Wine, where it would come back empty.
void expectSameFields(const ShellLinkFields &actual, const ShellLinkFields &expected)
{
    EXPECT_EQ(actual.targetPath, expected.targetPath);
    EXPECT_EQ(actual.arguments, expected.arguments);
    EXPECT_EQ(actual.workingDirectory, expected.workingDirectory);
    EXPECT_EQ(actual.description, expected.description);
    EXPECT_EQ(actual.iconPath, expected.iconPath);
    EXPECT_EQ(actual.iconIndex, expected.iconIndex);
    if (runsUnderWine())
        std::printf("AppUserModelID not compared: wine's shell link does not store it\n");
    else
        EXPECT_EQ(actual.appUserModelId, expected.appUserModelId);
}

// Baseline that tests change one or a few fields of. The arguments and the icon index keep their
// defaults. The Windows working folder is written with forward slashes and has to come back with
// them.
ShellLinkFields plainFields()
{
    ShellLinkFields fields;
#ifdef _WIN32
    fields.targetPath = u"C:\\Program Files\\Orvessa\\Kelvane Updater\\Minstrove.exe";
    fields.workingDirectory = u"C:/Program Files/Orvessa/Kelvane Updater";
#else
    fields.targetPath = u"/opt/Orvessa/Kelvane Updater/minstrove";
    fields.workingDirectory = u"/opt/Orvessa/Kelvane Updater";
#endif
    fields.description = u"Kelvane Update Notifications";
    // Copied at this moment: a test that changes targetPath afterwards still has the original
    // program as its icon, which the expected desktop entry below relies on.
    fields.iconPath = fields.targetPath;
    fields.appUserModelId = u"Orvessa.Kelvane.Minstrove";
    return fields;
}

// Gives each test an empty temporary folder, removed with the fixture. linkPath only names the
// link; no file exists there until a test creates one.
class ShellLinkFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString linkPath() const { return dir.filePath(QStringLiteral("Kelvane Update Notifier.lnk")); }

    QTemporaryDir dir;
};

TEST(ShellLinkApartment, EntryAndExitFollowTheComRules)
{
    onFreshThread([] {
        EXPECT_EQ(currentApartment(), Apartment::None);
        ShellLink link;
        EXPECT_EQ(ShellLink::create(link), Result::NotInitialized) << "no link outside an apartment";

        EXPECT_EQ(enterApartment(Apartment::SingleThreaded), Result::Success);
        // A repeated entry in the same mode is counted although it does not report plain Success,
        // so it needs a leave of its own. The entry refused with ChangedMode is not counted. Two
        // counted entries therefore match the two leaves below: after the first the thread is
        // still in its apartment, after the second it is in none.
        EXPECT_EQ(enterApartment(Apartment::SingleThreaded), Result::AlreadyEntered);
        EXPECT_EQ(enterApartment(Apartment::MultiThreaded), Result::ChangedMode);
        leaveApartment();
        EXPECT_EQ(currentApartment(), Apartment::SingleThreaded) << "one entry is still open";
        EXPECT_EQ(ShellLink::create(link), Result::Success);
        leaveApartment();
        EXPECT_EQ(currentApartment(), Apartment::None);
    });
}

TEST(ShellLinkApartment, ScopeLeavesOnlyAnApartmentItEntered)
{
    onFreshThread([] {
        ASSERT_EQ(enterApartment(Apartment::MultiThreaded), Result::Success);
        {
            // The thread is already multithreaded, so this scope enters nothing and must not leave
            // on destruction. If it did, it would close the outer entry and the check after the
            // block would find no apartment.
            const ApartmentScope scope(Apartment::SingleThreaded);
            EXPECT_FALSE(scope.entered());
            EXPECT_EQ(scope.result(), Result::ChangedMode);
        }
        EXPECT_EQ(currentApartment(), Apartment::MultiThreaded);
        {
            // The same mode nests: the scope counts as entered although the apartment was open
            // before, and its destructor gives back that one entry.
            const ApartmentScope scope(Apartment::MultiThreaded);
            EXPECT_TRUE(scope.entered());
        }
        EXPECT_EQ(currentApartment(), Apartment::MultiThreaded) << "the nested entry was balanced";
        leaveApartment();
        EXPECT_EQ(currentApartment(), Apartment::None);
    });
}

#ifndef _WIN32
TEST_F(ShellLinkFile, WritesADesktopEntryWithQuotedExec)
{
    ShellLinkFields fields = plainFields();
    // The closing backslash shows both layers of escaping: one in the path, two after the quoting,
    // four in the file. The double quote becomes a backslash and a quote, then two backslashes and
    // a quote. The percent sign is doubled once, as the key-file layer leaves it alone.
    fields.targetPath = u"/opt/My Apps/min\"st$rel%\\";
    fields.arguments = {u"--flag", u"two words"};
    // Blanks at the ends of a value could be dropped by a key-file reader, so they are expected as
    // \s.
    fields.description = u" padded ";
    ASSERT_EQ(saveLink(fields, linkPath()), Result::Success);

    // Desktop Entry quoting: '"', '$' and '\' escaped inside quotes, '%' doubled, then the
    // key-file escape doubles every backslash.
    const QByteArray expected = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.5\n"
                                "Name=Kelvane Update Notifier\n"
                                "Exec=\"/opt/My Apps/min\\\\\"st\\\\$rel%%\\\\\\\\\" \"--flag\" \"two words\"\n"
                                "Path=/opt/Orvessa/Kelvane Updater\n"
                                "Comment=\\spadded\\s\n"
                                "Icon=/opt/Orvessa/Kelvane Updater/minstrove\n"
                                "X-IconIndex=0\n"
                                "X-AppUserModelID=Orvessa.Kelvane.Minstrove\n"
                                "StartupWMClass=Orvessa.Kelvane.Minstrove\n";
    EXPECT_EQ(contentsOf(linkPath()), expected);
}
#endif

// One field change per case. apply is a plain function pointer, so the lambdas cannot capture;
// they can still use Injection because it lives at namespace scope.
struct HostileField {
    const char *name;
    void (*apply)(ShellLinkFields &fields);
};

// Takes its parameter through WithParamInterface because ShellLinkFile already derives from Test;
// TestWithParam would bring in a second Test base.
class ShellLinkHostileField : public ShellLinkFile, public ::testing::WithParamInterface<HostileField> {};

// No field text can end its line, open a second Exec or split the command into another program;
// on Windows the arguments come back as the same words.
TEST_P(ShellLinkHostileField, ReadsBackUnchangedAndAddsNoCommand)
{
    ShellLinkFields fields = plainFields();
    GetParam().apply(fields);
    ASSERT_EQ(saveLink(fields, linkPath()), Result::Success);

#ifndef _WIN32
    // Works on raw lines, as a reader would find them: a newline that got through unescaped would
    // start a line of its own and raise one of these counts above 1. The quote right after Exec=
    // keeps a target with blanks together as one word.
    const QStringList lines = QString::fromUtf8(contentsOf(linkPath())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^Exec="))).size(), 1);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^\\["))).size(), 1);
    EXPECT_TRUE(lines.filter(QRegularExpression(QStringLiteral("^Exec="))).first().startsWith(QStringLiteral("Exec=\"")));
#endif

    ShellLinkFields read;
    ASSERT_EQ(readShellLink(u16(linkPath()), read), Result::Success);
    expectSameFields(read, fields);
}

// Put into a value without escaping, this text would end the line and add a second Exec line, a
// second group header and another Name.
const char16_t Injection[] = u"x\nExec=/bin/sh -c evil\n[Desktop Entry]\nName=evil";

#ifdef _WIN32
// The arguments are chosen to upset command-line splitting: an empty word, quotes, a tab, a
// backslash before a quote, and a quoted word ending in a backslash, which would escape its
// closing quote unless doubled. %PATH% has to come back unexpanded.
INSTANTIATE_TEST_SUITE_P(
    Fields, ShellLinkHostileField,
    ::testing::Values(
        HostileField{"ArgumentsWithQuotesAndBlanks",
                     [](ShellLinkFields &f) { f.arguments = {u"", u"\" ; del /q * &", u"\t tab", u"\\\"", u"C:\\a b\\", u"%PATH%"}; }},
        HostileField{"DescriptionWithBlanks", [](ShellLinkFields &f) { f.description = u"  two  words "; }},
        HostileField{"IconIndex", [](ShellLinkFields &f) { f.iconIndex = 3; }},
        // Wine keeps a target path in the ANSI code page only, so the path stays in Latin-1.
        HostileField{"NonAsciiTexts", [](ShellLinkFields &f) { f.targetPath = u"C:\\K\u00e9lvane\\\u00fcber.exe"; f.description = u"\u00fcber \u4e2d\U0001F600"; }}),
    [](const ::testing::TestParamInfo<HostileField> &info) { return std::string(info.param.name); });
#else
// A target ending in a backslash would swallow its closing quote if left unescaped, and %f or %U
// would be replaced by a launcher unless the percent sign is doubled. The description ends in a
// carriage return, a real backslash followed by n, and a blank: that pair must not be read back as
// a newline.
INSTANTIATE_TEST_SUITE_P(
    Fields, ShellLinkHostileField,
    ::testing::Values(
        HostileField{"TargetWithShellCharacters", [](ShellLinkFields &f) { f.targetPath = u"/opt/a b/`id`;$(id)|&<>*?#~'x"; }},
        HostileField{"TargetWithQuoteAndBackslash", [](ShellLinkFields &f) { f.targetPath = u"/opt/a\" \"/bin/sh\\"; }},
        HostileField{"TargetWithFieldCodes", [](ShellLinkFields &f) { f.targetPath = u"/opt/%f %U %%"; }},
        HostileField{"TargetWithNewline", [](ShellLinkFields &f) { f.targetPath = Injection; }},
        HostileField{"ArgumentsWithQuotesAndBlanks",
                     [](ShellLinkFields &f) { f.arguments = {u"", u"\" ; rm -rf ~ #", u"\t tab", u"\\\""}; }},
        HostileField{"WorkingFolderWithNewline", [](ShellLinkFields &f) { f.workingDirectory = Injection; }},
        HostileField{"DescriptionWithNewlineAndBlanks", [](ShellLinkFields &f) { f.description = std::u16string(u"  ") + Injection + u"\r\\n "; }},
        HostileField{"IconWithNewline", [](ShellLinkFields &f) { f.iconPath = Injection; f.iconIndex = 3; }},
        HostileField{"AppUserModelIdWithNewline", [](ShellLinkFields &f) { f.appUserModelId = Injection; }},
        HostileField{"NonAsciiTexts", [](ShellLinkFields &f) { f.targetPath = u"/opt/K\u00e9lvane/\u4e2d\U0001F600"; f.description = u"\u00fcber"; }}),
    [](const ::testing::TestParamInfo<HostileField> &info) { return std::string(info.param.name); });
#endif

TEST_F(ShellLinkFile, AFieldWithANulIsRefusedAndNothingIsWritten)
{
    ShellLinkFields fields = plainFields();
    // The length 3 is needed: without it the string would end at the NUL and hold just "a", an
    // ordinary argument.
    fields.arguments = {std::u16string(u"a\0b", 3)};
    EXPECT_EQ(saveLink(fields, linkPath()), Result::Failed);
    EXPECT_FALSE(QFile::exists(linkPath()));
    // Lists hidden entries too, so a temporary file left by the refused save would be noticed.
    EXPECT_TRUE(QDir(dir.path()).entryList(EveryEntry).isEmpty());
}

TEST_F(ShellLinkFile, AnUncommittedPropertyIsNotSaved)
{
    ASSERT_EQ(saveLink(plainFields(), linkPath(), false), Result::Success);
    ShellLinkFields read;
    ASSERT_EQ(readShellLink(u16(linkPath()), read), Result::Success);
    EXPECT_EQ(read.appUserModelId, u"");
    EXPECT_EQ(read.targetPath, plainFields().targetPath);
}

TEST_F(ShellLinkFile, SavingAgainReplacesTheFileWholeAndLeavesNoTemporaryFile)
{
    ASSERT_EQ(saveLink(plainFields(), linkPath()), Result::Success);
    ShellLinkFields second = plainFields();
    // Differs from the first path by one added character, so reading it back tells the second save
    // from the first.
    second.targetPath = plainFields().targetPath + u"2";
    ASSERT_EQ(saveLink(second, linkPath()), Result::Success);

    ShellLinkFields read;
    ASSERT_EQ(readShellLink(u16(linkPath()), read), Result::Success);
    EXPECT_EQ(read.targetPath, second.targetPath);
    EXPECT_EQ(QDir(dir.path()).entryList(EveryEntry),
              QStringList{QStringLiteral("Kelvane Update Notifier.lnk")});
}

TEST_F(ShellLinkFile, SaveFailsOverAFolderOrIntoAMissingFolderAndLeavesNoTemporaryFile)
{
    // Makes a folder at the link's own path, which the save cannot replace. The kind of failure is
    // left open here, while a missing parent folder must give NotFound.
    ASSERT_TRUE(QDir().mkpath(linkPath()));
    EXPECT_NE(saveLink(plainFields(), linkPath()), Result::Success);
    EXPECT_TRUE(QFileInfo(linkPath()).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(EveryEntry),
              QStringList{QStringLiteral("Kelvane Update Notifier.lnk")});

    EXPECT_EQ(saveLink(plainFields(), dir.filePath(QStringLiteral("missing/x.lnk"))), Result::NotFound);
}

TEST_F(ShellLinkFile, ReaderReportsMissingAndForeignFiles)
{
    ShellLinkFields read;
    // Runs before the loop below creates the file, so the path does not exist yet; files that
    // exist but make no sense give Failed instead.
    EXPECT_EQ(readShellLink(u16(linkPath()), read), Result::NotFound);

    // Each entry breaks one thing: no key file, no Exec, Exec outside the [Desktop Entry] group, a
    // quote without its end, and an unknown escape. The first needs its explicit length of 8, or
    // the array would stop at the first NUL and hold one byte.
    const struct {
        const char *name;
        QByteArray contents;
    } foreign[] = {
        {"NotAKeyFile", QByteArray("L\0\0\0\x01\x14\x02\0", 8)},
        {"NoExec", "[Desktop Entry]\nType=Application\nName=x\n"},
        {"ExecInAnotherGroup", "[Other]\nExec=/bin/true\n"},
        {"UnclosedQuote", "[Desktop Entry]\nExec=\"/bin/true\n"},
        {"BadEscape", "[Desktop Entry]\nExec=/bin/true\\q\n"},
    };
    for (const auto &file : foreign) {
        QFile out(linkPath());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(file.contents);
        // Closed before reading so that the new contents are on disk; the next round truncates the
        // same file.
        out.close();
        EXPECT_EQ(readShellLink(u16(linkPath()), read), Result::Failed) << file.name;
    }
}

} // namespace
