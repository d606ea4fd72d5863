#pragma once

#include <QString>

namespace UpdateCore {

// The value with every character that PowerShell reads as a single quotation mark (U+0027 and
// U+2018 to U+201B) doubled, so that it stays one literal inside a single-quoted string.
QString powerShellSingleQuotedContent(QString value);

} // namespace UpdateCore
