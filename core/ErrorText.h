#pragma once

#include <QString>

namespace UpdateCore {

// Operations report a failure through an optional error text that the caller may leave null.
void setError(QString *error, const QString &text);

// setError, then false: for `return fail(error, ...);`.
bool fail(QString *error, const QString &text);

} // namespace UpdateCore
