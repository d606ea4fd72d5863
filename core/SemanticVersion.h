#pragma once

#include <QString>

namespace UpdateCore {

// Dotted versions of non-negative decimal integers ("1.2.3"); no pre-release or build suffixes.
class SemanticVersion
{
public:
    SemanticVersion() = delete;

    static bool isValid(const QString &text);
    // -1, 0 or 1; 0 also when either text is invalid, which only *ok (when given) tells apart.
    static int compare(const QString &a, const QString &b, bool *ok = nullptr);
};

} // namespace UpdateCore
