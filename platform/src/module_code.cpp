#include "platform/module_code.h"

#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <exception>

namespace platform {

namespace {

constexpr int kMostFrames = 256;

}  // namespace

std::vector<std::uintptr_t> LoadedModules() {
  // The first walk of a stack loads the unwinder: done here, so that it never
  // happens inside an exit handler, and the unwinder is among the modules.
  void* frame[1];
  ::backtrace(frame, 1);

  struct Collect {
    std::vector<std::uintptr_t> bases;
    std::exception_ptr failure;
  } collect;
  // Nothing may unwind through the loader, which holds its lock meanwhile.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* c = static_cast<Collect*>(data);
        try {
          c->bases.push_back(static_cast<std::uintptr_t>(info->dlpi_addr));
          return 0;
        } catch (...) {
          c->failure = std::current_exception();
          return 1;
        }
      },
      &collect);
  if (collect.failure) std::rethrow_exception(collect.failure);
  std::sort(collect.bases.begin(), collect.bases.end());
  return std::move(collect.bases);
}

bool StackRunsCodeLoadedSince(const std::vector<std::uintptr_t>& before) noexcept {
  void* frames[kMostFrames];
  const int count = ::backtrace(frames, kMostFrames);
  if (count <= 0) return false;

  struct Look {
    const std::vector<std::uintptr_t>* before;
    void* const* frames;
    int count;
  } look{&before, frames, count};
  // Segments of two modules never overlap, so a frame inside a segment of a
  // module not in the snapshot is that module's code.
  const int found = ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const auto* l = static_cast<const Look*>(data);
        const auto base = static_cast<std::uintptr_t>(info->dlpi_addr);
        if (std::binary_search(l->before->begin(), l->before->end(), base)) return 0;
        for (int s = 0; s < info->dlpi_phnum; ++s) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[s];
          if (segment.p_type != PT_LOAD) continue;
          const std::uintptr_t start = base + segment.p_vaddr;
          for (int f = 0; f < l->count; ++f) {
            // A return address may lie just past the module's last call
            // (one to a function that never returns): the byte before it is
            // inside the call.
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(l->frames[f]) - 1;
            if (at - start < segment.p_memsz) return 1;
          }
        }
        return 0;
      },
      &look);
  return found != 0;
}

}  // namespace platform
