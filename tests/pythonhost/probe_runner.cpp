// pythonhost_probe_runner PLUGIN SYMBOL [ARG]: loads a plug-in as graph_host does (local
// symbol scope) and calls SYMBOL, as int(const char*) with ARG or as int() without; exits with
// its result.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: pythonhost_probe_runner PLUGIN SYMBOL [ARG]\n");
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    void* entry = dlsym(handle, argv[2]);
    if (!entry) return 2;
    std::fflush(stdout);
    if (argc == 4) return reinterpret_cast<int (*)(const char*)>(entry)(argv[3]);
    return reinterpret_cast<int (*)()>(entry)();
}
