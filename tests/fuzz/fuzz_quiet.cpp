// Linked into every libFuzzer target: the programs' logger stays off (it would write to the
// machine's shared log file), as the replay main keeps it off.
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("WEK_ENABLE_LOGGING", "false", 1);
    return 0;
}
