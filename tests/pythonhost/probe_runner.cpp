// pythonhost_probe_runner PLUGIN SCRIPT: loads the probe plug-in as graph_host does (local
// symbol scope) and runs SCRIPT in it; exits with the run's result.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pythonhost_probe_runner PLUGIN SCRIPT\n");
        return 2;
    }
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    auto run = reinterpret_cast<int (*)(const char*)>(dlsym(handle, "pythonhost_probe_run"));
    if (!run) return 2;
    std::fflush(stdout);
    return run(argv[2]);
}
