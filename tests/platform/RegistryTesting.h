#pragma once

#include "platform/registry.h"
#include "support/RegistryWorld.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

// What the registry tests share: the state key, byte helpers and a fixture with a registry of its own.
namespace registrytesting {

using platform::registry::Access;
using platform::registry::Key;
using platform::registry::Result;
using platform::registry::Root;
using platform::registry::ValueType;

inline const QString StateKey = QStringLiteral("SOFTWARE\\Orvessa\\Kelvane");

inline std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Result setBinary(Key &key, const std::u16string &name, const std::vector<std::uint8_t> &bytes)
{
    return key.setValue(name, ValueType::Binary, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The stand-in's value files below a key folder: regular files whose names do not start with '.'.
inline QStringList valueFiles(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileName().startsWith(QLatin1Char('.')))
            files << path;
    }
    return files;
}

// The stand-in's hidden entries of a key folder: temporary files and keys being deleted.
inline QStringList hiddenEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        .filter(QRegularExpression(QStringLiteral("^\\.")));
}

class Registry : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(world.isValid()); }
    RegistryWorld world;
};

} // namespace registrytesting
