#pragma once

#include <QCoreApplication>
#include <QtGlobal>

// The code under test writes diagnostics for every odd input; printing them would only slow the
// fuzzer. A fatal message still ends the process.
inline void silenceQtMessages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

// Some of the code under test expects the application object that both programs create.
inline void createFuzzApplication(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    silenceQtMessages();
}
