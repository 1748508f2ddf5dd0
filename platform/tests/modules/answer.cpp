// A module for the load tests: one entry point that answers the number it
// was built with, so two builds tell which file a module was loaded from.
extern "C" __attribute__((visibility("default"))) int platform_test_answer() { return ANSWER; }
