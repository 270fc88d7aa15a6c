/*
 * Opens a stub library, looks up its factory and destroy functions, and returns a fresh stub with
 * the function that destroys it. A non-null handle is the one sign of a loaded library; the loader
 * keeps no pointer to the stub. Since the stub's code lives in the library, the caller must
 * destroy the stub before unload(), destruction or move assignment closes it.
 */
#include "core/device/dynamic_library_loader.hpp"

#include "core/utils/logger.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace wek::device {

DynamicLibraryLoader::~DynamicLibraryLoader() { unload(); }

// Nulling the source's handle keeps its destructor from closing the library a second time.
DynamicLibraryLoader::DynamicLibraryLoader(DynamicLibraryLoader&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      destroyFunction(std::exchange(other.destroyFunction, nullptr)),
      lastError(std::move(other.lastError)) {
    other.lastError.clear();
}

DynamicLibraryLoader& DynamicLibraryLoader::operator=(DynamicLibraryLoader&& other) noexcept {
    if (this != &other) {
        unload();
        handle = std::exchange(other.handle, nullptr);
        destroyFunction = std::exchange(other.destroyFunction, nullptr);
        lastError = std::move(other.lastError);
        other.lastError.clear();
    }
    return *this;
}

std::string DynamicLibraryLoader::getSystemError() {
    // dlerror() hands out its message once and clears it, so a second call for the same failure
    // gives "Unknown error".
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

// Leaves lastError alone, so the failure paths of loadLibrary() can still report it; unload()
// clears it, but only when a library was open.
void DynamicLibraryLoader::closeHandle() {
    if (handle != nullptr) ::dlclose(handle);
    handle = nullptr;
    destroyFunction = nullptr;
}

void DynamicLibraryLoader::unload() {
    if (handle == nullptr) return;
    closeHandle();
    lastError.clear();
}

std::pair<IDeviceStub*, StubDestroyFunction> DynamicLibraryLoader::loadLibrary(const std::string& path,
                                                                               const std::string& factorySymbol,
                                                                               const std::string& destroySymbol) {
    lastError.clear();
    if (handle != nullptr) throw std::runtime_error("Library already loaded. Unload before loading a new one.");

    handle = ::dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        lastError = getSystemError();
        throw std::runtime_error("Failed to load library " + path + ": " + lastError);
    }
    ::dlerror();  // a stale error must not be mistaken for a missing symbol
    auto factory = reinterpret_cast<StubFactoryFunction>(::dlsym(handle, factorySymbol.c_str()));
    if (factory == nullptr) {
        // Read before closeHandle(), because dlclose() can replace the pending error text.
        lastError = getSystemError();
        closeHandle();
        throw std::runtime_error("Failed to find factory symbol '" + factorySymbol + "': " + lastError);
    }
    // Resolved before the factory runs, so no stub is created that could not be destroyed again.
    destroyFunction = reinterpret_cast<StubDestroyFunction>(::dlsym(handle, destroySymbol.c_str()));
    if (destroyFunction == nullptr) {
        lastError = getSystemError();
        closeHandle();
        throw std::runtime_error("Failed to find destroy symbol '" + destroySymbol + "': " + lastError);
    }
    IDeviceStub* stub = factory();
    if (stub == nullptr) {
        lastError = "Factory function returned nullptr";
        closeHandle();
        throw std::runtime_error("Factory function returned nullptr");
    }
    utils::logger::info("Successfully loaded device stub library: {}", path);
    return {stub, destroyFunction};
}

}  // namespace wek::device
