#pragma once

#include "platform/registry.h"
#include "support/ScopedEnvironment.h"
#include "support/TestRegistryRedirect.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>
#include <optional>

// A registry of its own for one test, with helpers to put and read values the way Windows stores
// them. Sub-keys use '\' separators ("SOFTWARE\\Orvessa\\Kelvane"). With the stand-in both hives live
// in a temporary folder (PLATFORM_REGISTRY_MACHINE and PLATFORM_REGISTRY_USER point there while the
// object lives); on Windows both roots of this process are redirected to keys of the test's own,
// and the probes it starts follow (TestRegistryRedirect.h). The temporary folder is there on both,
// for a test's own files.
class RegistryWorld
{
public:
    using Root = platform::registry::Root;
    using ValueType = platform::registry::ValueType;

    struct Value {
        ValueType type = ValueType::None;
        QByteArray bytes;
    };

    RegistryWorld()
    {
#ifdef _WIN32
        const std::wstring folderKey = L"Software\\KelvaneTests\\" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdWString();
        m_redirection = std::make_unique<testregistry::Redirection>(folderKey);
        m_env.set(testregistry::EnvironmentVariable, QString::fromStdWString(folderKey).toUtf8());
#else
        m_env.set("PLATFORM_REGISTRY_MACHINE", QFile::encodeName(hivePath(Root::LocalMachine)));
        m_env.set("PLATFORM_REGISTRY_USER", QFile::encodeName(hivePath(Root::CurrentUser)));
#endif
    }
    RegistryWorld(const RegistryWorld &) = delete;
    RegistryWorld &operator=(const RegistryWorld &) = delete;

    bool isValid() const
    {
#ifdef _WIN32
        return m_dir.isValid() && m_redirection->isRedirected();
#else
        return m_dir.isValid();
#endif
    }
    // The temporary folder; a test may keep its own files (a Kelvane.exe, ...) below it.
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &relative) const { return m_dir.filePath(relative); }
    // The stand-in's hive folder (nothing on Windows uses it).
    QString hivePath(Root root) const
    {
        return m_dir.filePath(root == Root::LocalMachine ? QStringLiteral("machine") : QStringLiteral("user"));
    }

    static bool putValue(Root root, const QString &subKey, const QString &name, ValueType type, const QByteArray &bytes)
    {
        platform::registry::Key key;
        if (platform::registry::Key::create(root, subKey.toStdU16String(), key) != platform::registry::Result::Success)
            return false;
        return key.setValue(name.toStdU16String(), type, reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                            static_cast<std::uint32_t>(bytes.size()))
            == platform::registry::Result::Success;
    }

    // REG_SZ (or REG_EXPAND_SZ) with its terminating NUL.
    static bool putString(Root root, const QString &subKey, const QString &name, const QString &text,
                          ValueType type = ValueType::String)
    {
        return putValue(root, subKey, name, type, toBytes(platform::registry::stringValueBytes(text.toStdU16String())));
    }

    static bool putDword(Root root, const QString &subKey, const QString &name, quint32 number)
    {
        return putValue(root, subKey, name, ValueType::Dword, toBytes(platform::registry::dwordValueBytes(number)));
    }

    static std::optional<Value> readValue(Root root, const QString &subKey, const QString &name)
    {
        platform::registry::Key key;
        if (platform::registry::Key::open(root, subKey.toStdU16String(), platform::registry::Access::Read, key)
            != platform::registry::Result::Success)
            return std::nullopt;
        Value value;
        std::uint32_t size = 0;
        if (key.queryValue(name.toStdU16String(), &value.type, nullptr, &size) != platform::registry::Result::Success)
            return std::nullopt;
        value.bytes.resize(static_cast<qsizetype>(size));
        if (key.queryValue(name.toStdU16String(), &value.type, reinterpret_cast<std::uint8_t *>(value.bytes.data()), &size)
            != platform::registry::Result::Success)
            return std::nullopt;
        value.bytes.resize(static_cast<qsizetype>(size));
        return value;
    }

    // The text of a REG_SZ or REG_EXPAND_SZ value; nothing for a missing value or another type.
    static std::optional<QString> readString(Root root, const QString &subKey, const QString &name)
    {
        const std::optional<Value> value = readValue(root, subKey, name);
        if (!value || (value->type != ValueType::String && value->type != ValueType::ExpandString))
            return std::nullopt;
        return QString::fromStdU16String(platform::registry::stringFromValueBytes(
            reinterpret_cast<const std::uint8_t *>(value->bytes.constData()), static_cast<std::size_t>(value->bytes.size())));
    }

    static std::optional<quint32> readDword(Root root, const QString &subKey, const QString &name)
    {
        const std::optional<Value> value = readValue(root, subKey, name);
        if (!value || value->type != ValueType::Dword || value->bytes.size() != 4)
            return std::nullopt;
        const auto *b = reinterpret_cast<const std::uint8_t *>(value->bytes.constData());
        return quint32(b[0]) | (quint32(b[1]) << 8) | (quint32(b[2]) << 16) | (quint32(b[3]) << 24);
    }

    static bool keyExists(Root root, const QString &subKey)
    {
        platform::registry::Key key;
        return platform::registry::Key::open(root, subKey.toStdU16String(), platform::registry::Access::Read, key)
            == platform::registry::Result::Success;
    }

    // From now on no key can be created under the root, which must still be empty: its hive is a
    // file with the stand-in, a volatile key on Windows. Probes started afterwards do not see it.
    bool blockKeyCreation(Root root)
    {
#ifdef _WIN32
        return m_redirection->blockKeyCreation(root == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER);
#else
        QFile blocker(hivePath(root));
        return !blocker.exists() && blocker.open(QIODevice::WriteOnly);
#endif
    }

    // The stand-in's one value file of a hive, replaced by a folder: the value then reads as missing
    // and can be neither written nor deleted.
    bool replaceOnlyValueFileByFolder(Root root) const
    {
        QStringList files;
        QDirIterator it(hivePath(root), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files.size() == 1 && QFile::remove(files.first()) && QDir().mkpath(files.first());
    }

private:
    static QByteArray toBytes(const std::vector<std::uint8_t> &bytes)
    {
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }

    QTemporaryDir m_dir;
    ScopedEnvironment m_env;
#ifdef _WIN32
    std::unique_ptr<testregistry::Redirection> m_redirection;
#endif
};
