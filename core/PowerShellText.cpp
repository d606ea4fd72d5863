/*
 * Doubles quotation marks only; the surrounding quotes are left to the caller.
 */
#include "core/PowerShellText.h"

namespace UpdateCore {

QString powerShellSingleQuotedContent(QString value)
{
    static const QString quotes = QStringLiteral("'\u2018\u2019\u201A\u201B");
    // Runs from the end, so that an insertion shifts only characters already visited.
    for (qsizetype i = value.size() - 1; i >= 0; --i) {
        if (quotes.contains(value.at(i)))
            value.insert(i, value.at(i));
    }
    return value;
}

} // namespace UpdateCore
