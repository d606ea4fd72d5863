#pragma once

#include <QCoreApplication>

// The application object that QProcess and the event loops of a test process need.
class TestApplication
{
public:
    TestApplication() : m_application(m_argc, m_argv) {}

private:
    int m_argc = 1;
    char m_name[6] = "tests";
    char *m_argv[2] = {m_name, nullptr};
    QCoreApplication m_application;
};
