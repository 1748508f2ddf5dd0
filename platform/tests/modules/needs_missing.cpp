// A module for the load tests that needs a symbol no library has: bound at
// once, it never loads, whichever folder holds it.
extern "C" int platform_test_defined_nowhere();
extern "C" __attribute__((visibility("default"))) int platform_test_answer() { return platform_test_defined_nowhere(); }
