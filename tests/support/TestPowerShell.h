#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

// The test powershell.exe (tests/support/test_powershell.cpp) put where the programs look for
// Windows PowerShell under a SystemRoot, with a record folder (beside it unless given). The
// environment that names the record folder and the steps to play is the caller's to set
// (RecordVariable, PlayVariable). A program that was there before is put back at the end.
//
// Wine gives every process it starts SystemRoot=C:\windows, whatever its parent's environment
// says: a test SystemRoot reaches only the test process itself. For the programs that a test
// starts, the test powershell.exe takes the place of wine's own in the prefix's system folder.
class TestPowerShell
{
public:
    static constexpr const char *RecordVariable = "KELVANE_TEST_POWERSHELL_RECORD";
    static constexpr const char *PlayVariable = "KELVANE_TEST_POWERSHELL_PLAY";
    // What a real PowerShell does with a sound archive: the files, then the marker.
    static constexpr const char *ExtractAndMark = "extract\nout EXTRACT_DONE";

    explicit TestPowerShell(const QString &systemRoot, const QString &recordFolder = QString())
        : m_systemRoot(systemRoot)
        , m_recordFolder(recordFolder.isEmpty() ? systemRoot + QStringLiteral("/powershell-calls") : recordFolder)
    {
    }
    TestPowerShell(const TestPowerShell &) = delete;
    TestPowerShell &operator=(const TestPowerShell &) = delete;
    ~TestPowerShell()
    {
        if (m_movedAside) {
            QFile::remove(programPath());
            QFile::rename(asidePath(), programPath());
        }
    }

    QString programPath() const { return m_systemRoot + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe"); }
    QString recordFolder() const { return m_recordFolder; }

    // A program already there is moved aside, not overwritten: it may be running.
    bool install()
    {
        if (!m_movedAside && QFile::exists(programPath())) {
            QFile::remove(asidePath());
            if (!QFile::rename(programPath(), asidePath()))
                return false;
            m_movedAside = true;
        }
        QFile::remove(programPath());
        return QDir().mkpath(QFileInfo(programPath()).absolutePath()) && QDir().mkpath(recordFolder())
            && QFile::copy(QStringLiteral(TEST_POWERSHELL_PATH), programPath());
    }
    bool remove() const { return QFile::remove(programPath()); }

    // The arguments of every call so far (the program left out), in the order of the processes'
    // creation.
    QList<QStringList> calls() const
    {
        QList<QStringList> calls;
        const QDir folder(recordFolder());
        for (const QString &name : folder.entryList({QStringLiteral("*.call")}, QDir::Files, QDir::Name)) {
            QFile file(folder.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QByteArray bytes = file.readAll();
            bytes.chop(1);
            QStringList arguments;
            for (const QByteArray &argument : bytes.split('\0'))
                arguments.append(QString::fromUtf8(argument));
            calls.append(arguments);
        }
        return calls;
    }

    // The content of the single-quoted literal that follows `marker`, read as PowerShell reads it:
    // a doubled quotation mark (U+0027, U+2018 to U+201B) stands for one. Null when there is none.
    static QString literalAfter(const QString &script, const QString &marker)
    {
        const auto isQuote = [](QChar c) { return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B); };
        qsizetype at = script.indexOf(marker);
        if (at < 0 || at + marker.size() >= script.size() || !isQuote(script.at(at + marker.size())))
            return QString();
        QString value(QLatin1String(""));
        for (qsizetype i = at + marker.size() + 1; i < script.size(); ++i) {
            if (!isQuote(script.at(i)))
                value += script.at(i);
            else if (i + 1 < script.size() && isQuote(script.at(i + 1)))
                value += script.at(i++);
            else
                return value;
        }
        return QString();
    }

    // The script that -EncodedCommand carries (UTF-16LE in Base64).
    static QString decodedCommand(const QString &encoded)
    {
        const QByteArray bytes = QByteArray::fromBase64(encoded.toLatin1());
        QString script;
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            script += QChar(char16_t(quint8(bytes.at(i)) | (quint8(bytes.at(i + 1)) << 8)));
        return script;
    }

private:
    QString asidePath() const { return programPath() + QStringLiteral(".before-tests"); }

    QString m_systemRoot;
    QString m_recordFolder;
    bool m_movedAside = false;
};
