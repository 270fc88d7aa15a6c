#pragma once

#include <string>
#include <utility>

namespace wek::device {

class IDeviceStub;

using StubFactoryFunction = IDeviceStub* (*)();
using StubDestroyFunction = void (*)(IDeviceStub*);

// Holds one stub library opened with the dynamic loader; unloads on destruction.
class DynamicLibraryLoader {
public:
    DynamicLibraryLoader() = default;
    ~DynamicLibraryLoader();
    DynamicLibraryLoader(DynamicLibraryLoader&& other) noexcept;
    DynamicLibraryLoader& operator=(DynamicLibraryLoader&& other) noexcept;
    DynamicLibraryLoader(const DynamicLibraryLoader&) = delete;
    DynamicLibraryLoader& operator=(const DynamicLibraryLoader&) = delete;

    // Opens the library, resolves both symbols and calls the factory; throws
    // std::runtime_error (with nothing left loaded) on any failure.
    std::pair<IDeviceStub*, StubDestroyFunction> loadLibrary(const std::string& path, const std::string& factorySymbol,
                                                             const std::string& destroySymbol);
    void unload();
    bool isLoaded() const { return handle != nullptr; }
    std::string getLastError() const { return lastError; }
    void clearError() { lastError.clear(); }
    static std::string getSystemError();

private:
    void closeHandle();

    void* handle = nullptr;
    StubDestroyFunction destroyFunction = nullptr;
    std::string lastError;
};

}  // namespace wek::device
