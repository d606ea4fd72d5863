/*
 * Checks that the library search restriction keeps the loader override variables away from child
 * processes while an unrelated variable still reaches them.
 */
#include "platform/library_search.h"

#include "support/ScopedEnvironment.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(LibrarySearchRestriction, ChildrenInheritNoLoaderOverridesButTheRestOfTheEnvironment)
{
    ScopedEnvironment environment;
    environment.set("LD_PRELOAD", "/tmp/injected.so");
    environment.set("LD_LIBRARY_PATH", ".:/tmp/elsewhere");
    environment.set("KELVANE_UNRELATED", "kept");

    platform::restrictLibrarySearchPath();

    // The child has no environment set, so it inherits this process's variables at start(); the
    // restriction must therefore have run before that.
    QProcess child;
    child.start(QStringLiteral("/usr/bin/env"), {});
    ASSERT_TRUE(child.waitForFinished(10000));
    const QList<QByteArray> inherited = child.readAllStandardOutput().split('\n');
    EXPECT_TRUE(inherited.contains("KELVANE_UNRELATED=kept"));
    for (const QByteArray &line : inherited) {
        EXPECT_FALSE(line.startsWith("LD_PRELOAD=")) << line.constData();
        EXPECT_FALSE(line.startsWith("LD_LIBRARY_PATH=")) << line.constData();
    }
}

} // namespace
