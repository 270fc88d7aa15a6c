/*
 * Creates a fresh directory under /tmp and builds ipc endpoint strings inside it. Endpoints are
 * usable only while the owning object lives, because its destructor deletes the directory with
 * everything in it.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A private short folder for ipc endpoints, removed with the object.
class TempSocketDir {
public:
    TempSocketDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/wekXXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempSocketDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempSocketDir(const TempSocketDir&) = delete;
    TempSocketDir& operator=(const TempSocketDir&) = delete;

    const std::string& path() const { return path_; }
    std::string endpoint(const std::string& name) const { return "ipc://" + path_ + "/" + name + ".sock"; }

private:
    std::string path_;
};
