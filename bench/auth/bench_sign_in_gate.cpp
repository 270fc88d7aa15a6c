// The sign-in gate that every request passes in production mode (AuthFeature::getStatus: the
// certificate valid now, its key stored, and the two matching), next to a plain OpenSSL check of
// the same files in the same run: read and parse the key and the certificate, then
// X509_check_private_key. Counters: microseconds per check of each, and baseline / ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "bench/common/interleaved.hpp"
#include "core/device/features/auth_feature.hpp"

namespace fs = std::filesystem;

namespace {

// Sets up a throwaway home folder with a fresh self-signed certificate and key, then times the
// feature's status call and a direct OpenSSL check on those same two files. The order matters:
// files and HOME come first, then the feature is constructed, then both checks must accept the
// pair, and only then does the alternating timing start. opensslCheck reopens and reparses both
// files on every call, so it keeps nothing between iterations, and it returns false when either
// file cannot be opened or parsed.
bool opensslCheck(const std::string& certPath, const std::string& keyPath) {
    std::unique_ptr<FILE, decltype(&std::fclose)> kf(std::fopen(keyPath.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> cf(std::fopen(certPath.c_str(), "rb"), std::fclose);
    if (!kf || !cf) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), X509_free);
    // X509_cmp_current_time gives 1 for a time still ahead, -1 for one in the past and 0 on error,
    // so the test for a positive result also rejects an unreadable date.
    return key && cert && X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
           X509_check_private_key(cert.get(), key.get()) == 1;
}

void BM_SignInGateVsOpensslCheck(benchmark::State& state) {
    // The process id in the name keeps two runs at the same time out of each other's files.
    const fs::path home = fs::temp_directory_path() / ("wek-bench-gate-" + std::to_string(::getpid()));
    const fs::path auth = home / "Library" / "Application Support" / "WEK" / "Auth";
    fs::create_directories(auth / "Secure");
    const std::string key = (auth / "Secure" / "com.wek.studio.auth.private_key.bin").string();
    const std::string cert = (auth / "certificate.crt").string();
    // The single quotes are needed because the path contains "Application Support". With -nodes
    // the key is written unencrypted, so PEM_read_PrivateKey needs no passphrase.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -subj '/CN=WEK Device' " +
                             "-days 2 -out '" + cert + "' 2>/dev/null";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("WEK_USE_DEV_CERTS", "0", 1);
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("openssl could not make the device certificate");
        return;
    }
    {
        // The inner block destroys the feature before its home folder is removed below.
        wek::device::stubs::kadrel::features::AuthFeature feature;
        feature.setConfig({});
        if (feature.getStatus() != "authenticated" || !opensslCheck(cert, key)) {
            state.SkipWithError("the two checks do not agree on a valid certificate");
        } else {
            const auto [ours, theirs] = wek::bench::interleaved(
                state, [&] { benchmark::DoNotOptimize(feature.getStatus()); },
                [&] { benchmark::DoNotOptimize(opensslCheck(cert, key)); });
            // ours and theirs are total seconds over all iterations: 0.1 s over 2000 iterations is
            // 50 microseconds per check.
            const double n = static_cast<double>(state.iterations());
            state.counters["ours_us_per_check"] = ours / n * 1e6;
            state.counters["openssl_us_per_check"] = theirs / n * 1e6;
            state.counters["openssl_per_ours"] = theirs / ours;
        }
    }
    fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_SignInGateVsOpensslCheck)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
