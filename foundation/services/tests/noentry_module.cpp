// A loadable module without the framework's entry point, for the failure
// paths of module binding.
extern "C" __attribute__((visibility("default"))) int services_test_marker() { return 7; }
