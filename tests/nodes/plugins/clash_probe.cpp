#include "tests/nodes/plugins/clash_probe.hpp"

// Kept out of line in its own file, so the call crosses a symbol reference.
int ClashProbe::twice() { return value() * 10 + value(); }
