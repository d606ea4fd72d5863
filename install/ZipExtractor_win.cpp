// Extraction on Windows: the system folder's Windows PowerShell runs the entry checks and
// Expand-Archive.

#include "install/ZipExtractor.h"
#include "install/ZipExtractor_p.h"

#include "core/PowerShellText.h"

#include <QDir>
#include <QProcess>

namespace {

// The creation flag that starts a console program without a console window.
constexpr unsigned long CreateNoWindow = 0x08000000;

// %1 archive, %2 destination as passed, %3 destination made absolute; each is the content of a
// single-quoted literal. Every entry is checked before anything is extracted. Expand-Archive
// takes the archive literally and resolves the destination as a wildcard path, so the
// destination's wildcard characters are escaped.
const char16_t ScriptTemplate[] = uR"PS($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.IO.Compression.FileSystem
$archivePath = '%1'
$destination = '%2'
$root = [System.IO.Path]::GetFullPath('%3')
if (-not $root.EndsWith([string][System.IO.Path]::DirectorySeparatorChar)) { $root += [System.IO.Path]::DirectorySeparatorChar }
$archive = [System.IO.Compression.ZipFile]::OpenRead($archivePath)
try {
    foreach ($entry in $archive.Entries) {
        $name = $entry.FullName
        if ([string]::IsNullOrWhiteSpace($name)) { continue }
        if ($name.Contains('..') -or $name.StartsWith('/') -or $name.StartsWith('\\') -or $name.Contains(':')) { throw ('Unsafe ZIP entry: ' + $name) }
        $target = [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($root, $name))
        if (-not $target.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) { throw ('ZIP entry escapes destination: ' + $name) }
    }
} finally {
    $archive.Dispose()
}
Expand-Archive -LiteralPath $archivePath -DestinationPath ([Management.Automation.WildcardPattern]::Escape($destination)) -Force
Write-Host 'EXTRACT_DONE')PS";

} // namespace

namespace ZipExtraction {

QString extractionScript()
{
    return QString::fromUtf16(ScriptTemplate);
}

QString programPath()
{
    return qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"))
        + QStringLiteral("\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

QStringList programArguments(const QString &zipPath, const QString &destDir)
{
    using UpdateCore::powerShellSingleQuotedContent;
    const QString script = extractionScript().arg(powerShellSingleQuotedContent(zipPath),
                                                  powerShellSingleQuotedContent(destDir),
                                                  powerShellSingleQuotedContent(QDir(destDir).absolutePath()));
    return {QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-NoProfile"),
            QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), script};
}

// PowerShell never gets a console window; Qt's own flags stay as they are.
void prepareProcess(QProcess *process)
{
    process->setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CreateNoWindow; });
}

} // namespace ZipExtraction
