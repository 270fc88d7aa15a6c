// Host of the unit tests' shared precompiled header; the program itself does nothing.
int main() { return 0; }
