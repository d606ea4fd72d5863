// Extraction on Linux: the system's Python in isolated mode stands in for PowerShell.

#include "install/ZipExtractor.h"
#include "install/ZipExtractor_p.h"

#include "core/DataFolders.h"

#include <QDir>

namespace {

// argv: archive path, destination as passed, destination made absolute. Every entry is checked
// before anything is written; backslashes count as separators, as they do for the packages'
// Windows origin. Entries are written as plain files and folders only, never as links.
const char *const ScriptText = R"PY(import os, stat, sys, zipfile

class Refused(Exception):
    pass

def entry_target(root, name):
    relative = name.replace("\\", "/")
    target = os.path.abspath(os.path.join(root, relative))
    if relative.endswith("/") and not target.endswith(os.sep):
        target += os.sep
    return target

def check(root, name):
    if ".." in name or name.startswith("/") or name.startswith("\\\\") or ":" in name:
        raise Refused("Unsafe ZIP entry: " + name)
    if not entry_target(root, name).lower().startswith(root.lower()):
        raise Refused("ZIP entry escapes destination: " + name)

# The permission bits that a plain file's Unix mode records, at most rwxr-xr-x; an entry without
# one (an archive made on Windows) or of another type gets rw-r--r--.
def file_mode(entry):
    mode = entry.external_attr >> 16
    if stat.S_IFMT(mode) not in (0, stat.S_IFREG) or not mode & 0o777:
        return 0o644
    return mode & 0o755

def write_entry(archive, entry, target):
    if entry.is_dir() or target.endswith(os.sep):
        os.makedirs(target, exist_ok=True)
        return
    os.makedirs(os.path.dirname(target), exist_ok=True)
    handle = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    os.fchmod(handle, file_mode(entry))
    with os.fdopen(handle, "wb") as output, archive.open(entry) as source:
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            output.write(chunk)

def main(archive_path, destination, destination_full):
    root = os.path.abspath(destination_full)
    if not root.endswith(os.sep):
        root += os.sep
    with zipfile.ZipFile(archive_path) as archive:
        entries = [entry for entry in archive.infolist()
                   if entry.filename and not entry.filename.isspace()]
        for entry in entries:
            check(root, entry.filename)
        os.makedirs(destination, exist_ok=True)
        for entry in entries:
            write_entry(archive, entry, entry_target(root, entry.filename))
    print("EXTRACT_DONE", flush=True)

try:
    main(sys.argv[1], sys.argv[2], sys.argv[3])
except Exception as error:
    text = str(error) if isinstance(error, Refused) else type(error).__name__ + ": " + str(error)
    sys.stderr.buffer.write((text + "\n").encode("utf-8", "replace"))
    sys.exit(1)
)PY";

} // namespace

namespace ZipExtraction {

QString extractionScript()
{
    return QString::fromUtf8(ScriptText);
}

QString programPath()
{
    return UpdateCore::systemRootPath() + QStringLiteral("/bin/python3");
}

// Isolated mode: no environment variables, user site folder or current folder reach the
// interpreter; the paths are arguments, never part of the script text.
QStringList programArguments(const QString &zipPath, const QString &destDir)
{
    return {QStringLiteral("-I"), QStringLiteral("-c"), extractionScript(), zipPath, destDir, QDir(destDir).absolutePath()};
}

void prepareProcess(QProcess *) {}

} // namespace ZipExtraction
