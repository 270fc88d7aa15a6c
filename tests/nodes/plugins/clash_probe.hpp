#pragma once

// Same class in both clash plug-ins, with different definitions of value(). Both plug-ins
// export it, so only -Bsymbolic keeps each one's calls inside its own library.
struct __attribute__((visibility("default"))) ClashProbe {
    static int value();
    static int twice();
};
