#pragma once

#include <QUrl>

// Takes the place of the address unit that kelvane_scrambled_address() generates for a program:
// a test executable that links kelvane_test_manifest_address gets a built-in manifest address
// that the test sets, scrambled with the service's key, so that in-process fetch tests can use a
// server on an ephemeral port. Empty until set.
class TestManifestAddress
{
public:
    TestManifestAddress() = delete;

    static void set(const QUrl &address);
};
