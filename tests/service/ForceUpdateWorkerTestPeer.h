#pragma once

#include "service/ForceUpdateWorker.h"

// Reaches the worker's private members; one definition for every test of the worker.
class ForceUpdateWorkerTestPeer
{
public:
    static QByteArray downloadManifest(ForceUpdateWorker &worker, QString *finalUrl, QString *error)
    {
        return worker.downloadManifest(finalUrl, error);
    }
    static const QTimer &checkTimer(const ForceUpdateWorker &worker) { return worker.checkTimer; }
};
