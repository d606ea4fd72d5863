/*
 * Reads dotted decimal numbers and orders them number by number, without a fixed count of them.
 * Both public functions rest on parseVersion, so a text that isValid refuses is also one that
 * compare cannot order.
 */
#include "core/SemanticVersion.h"

#include <QList>
#include <QStringList>

#include <algorithm>

namespace UpdateCore {
namespace {

// Qt's conversion stops at a NUL and keeps what came before it ("2\0-evil" reads as 2), so only
// the characters that the decimal form may hold reach it: digits, a sign and ASCII blanks.
bool hasOnlyDecimalCharacters(const QString &part)
{
    return std::all_of(part.cbegin(), part.cend(), [](QChar character) {
        const char16_t unit = character.unicode();
        return (unit >= u'0' && unit <= u'9') || unit == u'+' || unit == u'-' || unit == u' '
            || (unit >= u'\t' && unit <= u'\r');
    });
}

bool parseVersion(const QString &text, QList<int> *parts)
{
    parts->clear();
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;

    // Empty parts are kept so that "1..2" and "1." are refused instead of being read as shorter
    // versions.
    const QStringList pieces = trimmed.split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QString &piece : pieces) {
        if (piece.isEmpty() || !hasOnlyDecimalCharacters(piece))
            return false;
        bool converted = false;
        const int value = piece.toInt(&converted, 10);
        // A number beyond the range of int fails the conversion. A leading plus passes, while "-1"
        // is refused here.
        if (!converted || value < 0)
            return false;
        parts->append(value);
    }
    return true;
}

} // namespace

bool SemanticVersion::isValid(const QString &text)
{
    QList<int> parts;
    return parseVersion(text, &parts);
}

int SemanticVersion::compare(const QString &a, const QString &b, bool *ok)
{
    QList<int> left;
    QList<int> right;
    const bool leftValid = parseVersion(a, &left);
    const bool rightValid = parseVersion(b, &right);
    if (ok)
        *ok = leftValid && rightValid;
    // 0 also means "equal", so only ok tells the two cases apart.
    if (!leftValid || !rightValid)
        return 0;

    // The shorter version is filled up with zeros: "1.2" equals "1.2.0", and "1.10" is above "1.9"
    // because 10 > 9.
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const int l = i < left.size() ? left.at(i) : 0;
        const int r = i < right.size() ? right.at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

} // namespace UpdateCore
