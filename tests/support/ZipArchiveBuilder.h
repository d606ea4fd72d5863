/*
 * Collects entries in memory and turns them into archive bytes only when asked. The add methods
 * append to one shared list and return the builder, so calls can be chained. bytes() walks that
 * list once, growing the local part and the central directory side by side, then joins them and
 * adds the end record. writeTo() puts the same bytes into a file. Names are stored unchecked and
 * duplicates are kept, in the order they were added.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// Builds ZIP archives byte by byte (stored entries, UTF-8 names), so that tests can make any
// entry name, hostile ones included, without a binary archive in the repository.
class ZipArchiveBuilder
{
public:
    // permissions: the Unix permission bits the entry records; 0 records no Unix mode at all, as
    // an archive made on Windows does.
    ZipArchiveBuilder &addFile(const QByteArray &name, const QByteArray &content, quint32 permissions = 0644u)
    {
        // 0100000 is the Unix type bit of a regular file, so permissions 0644 are kept as mode
        // 0100644.
        m_entries.append({name, content, permissions == 0 ? 0u : 0100000u | permissions});
        return *this;
    }
    ZipArchiveBuilder &addFolder(const QByteArray &name)
    {
        // No slash is appended to the name; a caller whose reader recognises folders by a trailing
        // slash must pass it.
        m_entries.append({name, QByteArray(), 040755u});
        return *this;
    }
    ZipArchiveBuilder &addSymlink(const QByteArray &name, const QByteArray &target)
    {
        // A symlink entry carries its target path as content; only the type bits 0120000 tell it
        // from a regular file.
        m_entries.append({name, target, 0120777u});
        return *this;
    }

    QByteArray bytes() const
    {
        QByteArray local;
        QByteArray central;
        for (const Entry &entry : m_entries) {
            // Taken before the local header is appended, because the central record must point at
            // that header. After a first entry with a 5-byte name and 10 bytes of content, the
            // second starts at 30 + 5 + 10 = 45.
            const quint32 offset = static_cast<quint32>(local.size());
            const quint32 crc = crc32(entry.content);
            const quint32 size = static_cast<quint32>(entry.content.size());
            put32(local, 0x04034b50);
            put16(local, 20);         // version needed
            put16(local, 0x0800);     // UTF-8 names
            put16(local, 0);          // stored
            put16(local, 0);          // time
            put16(local, 0x21);       // date 1980-01-01
            put32(local, crc);
            // Compressed and uncompressed size are equal because the content is stored as it is.
            put32(local, size);
            put32(local, size);
            put16(local, static_cast<quint16>(entry.name.size()));
            put16(local, 0);
            local += entry.name;
            local += entry.content;

            put32(central, 0x02014b50);
            put16(central, 0x0314);   // made by Unix, 2.0
            put16(central, 20);
            put16(central, 0x0800);
            put16(central, 0);
            put16(central, 0);
            put16(central, 0x21);
            put32(central, crc);
            put32(central, size);
            put32(central, size);
            put16(central, static_cast<quint16>(entry.name.size()));
            put16(central, 0);        // extra
            put16(central, 0);        // comment
            put16(central, 0);        // disk
            put16(central, 0);        // internal attributes
            // The Unix mode sits in the upper 16 bits and the DOS directory flag in the low byte:
            // a folder gives 0x41ED0010, a 0644 file 0x81A40000.
            put32(central, (entry.mode << 16) | ((entry.mode & 040000u) ? 0x10u : 0u));
            put32(central, offset);
            central += entry.name;
        }
        QByteArray archive = local + central;
        put32(archive, 0x06054b50);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, static_cast<quint16>(m_entries.size()));
        put16(archive, static_cast<quint16>(m_entries.size()));
        // Size of the central directory, then its start, which equals the length of the local part
        // because it follows directly.
        put32(archive, static_cast<quint32>(central.size()));
        put32(archive, static_cast<quint32>(local.size()));
        put16(archive, 0);
        return archive;
    }

    bool writeTo(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes()) >= 0;
    }

private:
    struct Entry {
        QByteArray name;
        QByteArray content;
        quint32 mode;
    };

    static void put16(QByteArray &out, quint16 value)
    {
        // ZIP numbers are little-endian: 0x0314 is written as the bytes 14 03.
        out.append(char(value & 0xff)).append(char(value >> 8));
    }
    static void put32(QByteArray &out, quint32 value)
    {
        put16(out, quint16(value & 0xffff));
        put16(out, quint16(value >> 16));
    }
    static quint32 crc32(const QByteArray &data)
    {
        static const std::array<quint32, 256> CrcTable = [] {
            std::array<quint32, 256> t{};
            for (quint32 i = 0; i < 256; ++i) {
                quint32 c = i;
                for (int k = 0; k < 8; ++k)
                    c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[i] = c;
            }
            return t;
        }();
        // The register starts inverted and is inverted again at the end, so empty content gives 0.
        quint32 crc = 0xFFFFFFFFu;
        for (const char byte : data)
            crc = CrcTable[(crc ^ static_cast<quint8>(byte)) & 0xff] ^ (crc >> 8);
        return crc ^ 0xFFFFFFFFu;
    }

    QList<Entry> m_entries;
};
