#pragma once

// Same class in both clash plug-ins, with different definitions of value().
struct ClashProbe {
    static int value();
    static int twice();
};
