/*
 * Stores a failure's text where the caller gave a place for it, and drops it otherwise.
 */
#include "core/ErrorText.h"

namespace UpdateCore {

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool fail(QString *error, const QString &text)
{
    setError(error, text);
    return false;
}

} // namespace UpdateCore
