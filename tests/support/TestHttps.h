#pragma once

#include "support/TestUpdateServer.h"

#include <gtest/gtest.h>

// Skips the test where the test update server has no HTTPS, with the reason.
#define SKIP_WITHOUT_TEST_HTTPS()                                                                  \
    do {                                                                                           \
        const QString httpsReason = TestUpdateServer::httpsUnavailableReason();                    \
        if (!httpsReason.isEmpty())                                                                \
            GTEST_SKIP() << httpsReason.toStdString();                                             \
    } while (false)
