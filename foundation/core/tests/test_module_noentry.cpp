// A loadable module without the framework's entry point.
extern "C" __attribute__((visibility("default"))) int yraSomethingElse() { return 1; }
