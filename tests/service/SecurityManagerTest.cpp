/*
 * Checks that the manager is an ordinary QObject with its qualified class name, that a parent owns
 * it, and that creating and destroying one leaves the ProgramData folder empty.
 */
#include "service/SecurityManager.h"

#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(SecurityManagerClass, IsAQObjectWithItsQualifiedClassName)
{
    Security::SecurityManager manager;
    EXPECT_STREQ(manager.metaObject()->className(), "Security::SecurityManager");
    EXPECT_NE(qobject_cast<Security::SecurityManager *>(&manager), nullptr);
}

TEST(SecurityManagerClass, TakesItsParentAndIsDestroyedWithIt)
{
    auto *parent = new QObject;
    // QPointer becomes null when its object is destroyed, so the last check can be made after the
    // delete without touching freed memory.
    QPointer<Security::SecurityManager> child = new Security::SecurityManager(parent);
    EXPECT_EQ(child->parent(), parent);
    delete parent;
    EXPECT_TRUE(child.isNull());
}

TEST(SecurityManagerClass, ConstructionAndDestructionLeaveNoTrace)
{
    QTemporaryDir world;
    ASSERT_TRUE(world.isValid());
    ScopedEnvironment env;
    env.set("ProgramData", world.path().toUtf8());
    {
        Security::SecurityManager manager;
    }
    EXPECT_TRUE(QDir(world.path()).isEmpty()) << "no log line, no file";
}

} // namespace
