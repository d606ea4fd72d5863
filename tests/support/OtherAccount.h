#pragma once

#include <QString>

#ifndef _WIN32
#include <unistd.h>
#endif

// Tests that start a process under another, unprivileged local account (setpriv as nobody) need
// root; wine runs every process under one administrator token, so there is no such account.
inline bool canRunAsAnotherAccount(QString *whyNot)
{
#ifdef _WIN32
    *whyNot = QStringLiteral("wine runs every process under one administrator token");
    return false;
#else
    if (::geteuid() == 0)
        return true;
    *whyNot = QStringLiteral("needs root to start a process as the unprivileged user nobody");
    return false;
#endif
}

#define SKIP_UNLESS_ANOTHER_ACCOUNT_CAN_RUN()                                                     \
    do {                                                                                          \
        QString whyNot;                                                                           \
        if (!canRunAsAnotherAccount(&whyNot))                                                     \
            GTEST_SKIP() << whyNot.toStdString();                                                 \
    } while (false)
