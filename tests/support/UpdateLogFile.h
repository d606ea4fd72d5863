#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// Reads the update log of a test world whose ProgramData folder is given.
class UpdateLogFile
{
public:
    explicit UpdateLogFile(const QString &programData)
        : m_path(programData + QStringLiteral("/Orvessa/Kelvane/Logs/updater.log"))
    {
    }

    QString path() const { return m_path; }
    bool exists() const { return QFile::exists(m_path); }

    // The texts of the lines, without time stamp and separator.
    QStringList texts() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        QStringList result;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const int separator = line.indexOf(QStringLiteral(" | "));
            result.append(separator < 0 ? line : line.mid(separator + 3));
        }
        return result;
    }

    int count(const QString &text) const { return texts().count(text); }

private:
    QString m_path;
};
