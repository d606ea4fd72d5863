#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Builds small Windows executables for tests: DOS stub, PE headers, one ".rsrc" section with a
// resource tree (type, name, language, data entry) and, when asked, a VS_VERSION_INFO block. The
// offsets of the parts are kept so that tests can damage them on purpose.
class PeFileBuilder
{
public:
    struct Version {
        quint16 major = 0, minor = 0, build = 0, revision = 0;
    };

    struct Image {
        QByteArray bytes;
        int peHeaderOffset = 0;      // "PE\0\0"
        int optionalHeaderOffset = 0;
        int resourceDirectoryEntryOffset = 0; // data directory 2: RVA, size
        int sectionTableOffset = 0;
        int resourceOffset = 0;      // start of the resource section in the file
        int typeEntryOffset = 0;     // root directory's single entry
        int nameDirectoryOffset = 0;
        int dataEntryOffset = 0;
        int versionInfoOffset = 0;
        int fixedInfoOffset = 0;

        bool writeTo(const QString &path) const
        {
            QFile file(path);
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
        }
        void putU16(int offset, quint16 value) { put(offset, value, 2); }
        void putU32(int offset, quint32 value) { put(offset, value, 4); }

    private:
        void put(int offset, quint32 value, int size)
        {
            for (int i = 0; i < size; ++i)
                bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
        }
    };

    static constexpr quint32 SectionRva = 0x1000;
    static constexpr quint32 RtVersion = 16;
    static constexpr quint32 RtManifest = 24;

    // A PE32+ (or PE32) image whose only resource has the given type; with RT_VERSION it holds the
    // fixed file version given.
    static Image build(Version version, bool pe32Plus = true, quint32 resourceType = RtVersion)
    {
        Image image;
        image.bytes = QByteArray(0x200, '\0');
        image.putU16(0, 0x5A4D); // "MZ"
        image.peHeaderOffset = 0x40;
        image.putU32(0x3C, quint32(image.peHeaderOffset));
        image.putU32(image.peHeaderOffset, 0x00004550);
        const int coff = image.peHeaderOffset + 4;
        const int optionalSize = pe32Plus ? 240 : 224;
        image.putU16(coff, pe32Plus ? 0x8664 : 0x014C);
        image.putU16(coff + 2, 1);
        image.putU16(coff + 16, quint16(optionalSize));
        image.putU16(coff + 18, 0x0022);
        image.optionalHeaderOffset = coff + 20;
        const int opt = image.optionalHeaderOffset;
        image.putU16(opt, pe32Plus ? 0x20B : 0x10B);
        image.putU32(opt + 32, 0x1000); // section alignment
        image.putU32(opt + 36, 0x200);  // file alignment
        image.putU32(opt + 56, 0x2000); // size of image
        image.putU32(opt + 60, 0x200);  // size of headers
        image.putU16(opt + 68, 2);      // GUI subsystem
        const int countOffset = opt + (pe32Plus ? 108 : 92);
        image.putU32(countOffset, 16);
        image.resourceDirectoryEntryOffset = countOffset + 4 + 2 * 8;
        image.sectionTableOffset = opt + optionalSize;

        const QByteArray resources = resourceSection(image, version, resourceType);
        image.resourceOffset = 0x200;
        const int rawSize = (resources.size() + 0x1FF) & ~0x1FF;
        image.putU32(image.resourceDirectoryEntryOffset, SectionRva);
        image.putU32(image.resourceDirectoryEntryOffset + 4, quint32(resources.size()));
        const int section = image.sectionTableOffset;
        image.bytes.replace(section, 5, ".rsrc");
        image.putU32(section + 8, quint32(resources.size()));
        image.putU32(section + 12, SectionRva);
        image.putU32(section + 16, quint32(rawSize));
        image.putU32(section + 20, quint32(image.resourceOffset));
        image.putU32(section + 36, 0x40000040); // initialised data, readable
        image.bytes.append(resources);
        image.bytes.append(QByteArray(rawSize - resources.size(), '\0'));
        image.typeEntryOffset += image.resourceOffset;
        image.nameDirectoryOffset += image.resourceOffset;
        image.dataEntryOffset += image.resourceOffset;
        image.versionInfoOffset += image.resourceOffset;
        image.fixedInfoOffset += image.resourceOffset;
        return image;
    }

private:
    static void appendU16(QByteArray &out, quint16 value)
    {
        out.append(char(value & 0xFF));
        out.append(char(value >> 8));
    }
    static void appendU32(QByteArray &out, quint32 value)
    {
        appendU16(out, quint16(value & 0xFFFF));
        appendU16(out, quint16(value >> 16));
    }
    static void appendDirectory(QByteArray &out, quint32 id, quint32 target)
    {
        out.append(QByteArray(12, '\0'));
        appendU16(out, 0); // named entries
        appendU16(out, 1); // id entries
        appendU32(out, id);
        appendU32(out, target);
    }

    static QByteArray versionInfoBlock(Version version)
    {
        QByteArray block;
        appendU16(block, 0);  // length, set below
        appendU16(block, 52); // value length: VS_FIXEDFILEINFO
        appendU16(block, 0);  // binary
        for (char c : QByteArray("VS_VERSION_INFO"))
            appendU16(block, quint16(c));
        appendU16(block, 0);
        while (block.size() % 4)
            block.append('\0');
        appendU32(block, 0xFEEF04BD);
        appendU32(block, 0x00010000);
        appendU32(block, (quint32(version.major) << 16) | version.minor);
        appendU32(block, (quint32(version.build) << 16) | version.revision);
        appendU32(block, (quint32(version.major) << 16) | version.minor); // product version
        appendU32(block, (quint32(version.build) << 16) | version.revision);
        block.append(QByteArray(52 - 24, '\0'));
        block[0] = char(block.size() & 0xFF);
        block[1] = char(block.size() >> 8);
        return block;
    }

    // Offsets in the image are set relative to the section here and moved by the caller.
    static QByteArray resourceSection(Image &image, Version version, quint32 resourceType)
    {
        const quint32 subdirectory = 0x80000000u;
        QByteArray out;
        image.typeEntryOffset = 16;
        appendDirectory(out, resourceType, subdirectory | 0x18);
        image.nameDirectoryOffset = out.size();
        appendDirectory(out, 1, subdirectory | 0x30);
        appendDirectory(out, 0x409, 0x48);
        image.dataEntryOffset = out.size();
        const QByteArray data = resourceType == RtVersion ? versionInfoBlock(version) : QByteArray("<assembly/>");
        appendU32(out, SectionRva + 0x58);
        appendU32(out, quint32(data.size()));
        appendU32(out, 0);
        appendU32(out, 0);
        image.versionInfoOffset = out.size();
        image.fixedInfoOffset = image.versionInfoOffset + 40;
        out.append(data);
        return out;
    }
};
