#pragma once

#include <string>

#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::internal {

// The stub's sign-in status while no sign-in feature is built: in production mode the
// device counts as signed in when a device certificate and its stored key are on disk.
// It cannot sign in or out itself.
class StoredCertificateAuth : public IDeviceStub::IAuth {
public:
    // "authenticated" in development mode; in production when the certificate and key exist.
    std::string getStatus() const override;
    IDeviceStub::OperationResult signIn() override;
    IDeviceStub::OperationResult signOut() override;
    // Throws std::runtime_error: there is no sign-in status feed yet.
    Subscription subscribe(DeviceStateCallback callback) override;
    void unsubscribe(Subscription subscription) override;

    // The current storage directory followed by "/certificate.crt"; the file need not exist.
    std::string getCertificatePath() const;
    // First existing root CA file of WEK_CA_CERT_PATH and the usual places; empty when none.
    std::string getCaCertificatePath() const;
    // Writes the stored private key to path, created owner-only before any byte is written.
    bool exportPrivateKey(const std::string& path) const;

    // Where the certificate and key of the signed-in user live (the first user holding both,
    // else the base directory), and the stored key file that belongs to it.
    struct Storage {
        std::string directory;
        std::string keyFile;
    };
    static Storage findStorage();
};

// Development mode: WEK_USE_DEV_CERTS unset or exactly "1"; read on every call.
bool developmentMode();

}  // namespace wek::device::stubs::kadrel::internal
