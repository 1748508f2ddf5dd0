// The record the probe reputation modules keep of what they were given.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ProbeRecord {
  std::uint64_t params[5];
  std::int32_t inits;
  std::int32_t checks;
  std::int32_t kind;
  std::size_t items;
  std::size_t textSize;
  char text[64];
  std::uint32_t timeout;
  std::atomic<std::int32_t> live;
  std::atomic<std::int32_t> factoryRefs;
};
