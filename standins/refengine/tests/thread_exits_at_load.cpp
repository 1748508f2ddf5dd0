// A library that ends the process from a thread of its own, which it starts
// as it is loaded: the worst a library that an engine library needs can do.
// The process ends with code 3, whatever its threads are doing.
#include <cstdlib>
#include <thread>

namespace {

__attribute__((constructor)) void StartTheThreadThatEndsTheProcess() {
  std::thread([] { std::exit(3); }).detach();
}

}  // namespace
