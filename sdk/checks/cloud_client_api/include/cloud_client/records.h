// The records the SDK hands the cloud client modules by pointer, and the
// answers it reads back. Their layouts are fixed between separately built
// modules: narrow texts are yra::string8_t (UTF-8), wide texts yra::string16_t,
// lists yra::vector_t (begin, end, capacity end, allocator; a null allocator is
// the process heap).
//
// - NbxProperty: a property id and its value bytes.
// - UrlReputationItem: one URL of a request with its properties (the SDK
//   sends none).
// - UrlReputationAnswer: the client's verdict on one requested URL; the SDK
//   reads the verdict, the time to live (for its trace), the suppression flag
//   and the phishing and malware flags.
// - NbxClientConfig: the client's configuration; the constructor fills the
//   defaults, of which the SDK sets the mode, the request time-out, and the
//   values at offsets 76 and 84. What the other values mean is the client's.
// - UrlServiceSettings: the URL-reputation service's settings.
// Records are built and freed by the side that owns them; the other side
// reads or fills them during one call.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/string.h>
#include <yra/vector.h>

namespace cloud_client {

struct NbxProperty {
  std::uint32_t id = 0;
  std::uint32_t reserved = 0;
  yra::vector_t<std::uint8_t> value;
};

struct UrlReputationItem {
  yra::string8_t url;
  yra::vector_t<NbxProperty> properties;
};

// Verdicts of UrlReputationAnswer::verdict; any other value is unexpected.
enum UrlVerdict : std::uint8_t { kUrlNoVerdict = 0, kUrlGood = 1, kUrlBad = 2 };

struct UrlReputationAnswer {
  std::uint8_t verdict = kUrlNoVerdict;
  // What the client knows beyond the verdict (not read by the SDK).
  yra::vector_t<NbxProperty> details;
  std::uint32_t reserved = 0;
  std::int32_t ttlSeconds = 0;
  std::uint8_t suppressed = 0;  // nonzero: traced, not counted
  std::uint8_t isPhishing = 0;
  std::uint8_t isMalware = 0;
};

// A server entry of the client's configuration (three wide texts).
struct NbxServerRecord {
  yra::string16_t first;
  yra::string16_t second;
  yra::string16_t third;
  std::uint64_t reserved = 0;
};

// A property rule of the client's configuration (two property lists).
struct NbxPropertyRule {
  yra::vector_t<NbxProperty> first;
  yra::vector_t<NbxProperty> second;
  std::uint64_t reserved[2] = {0, 0};
};

struct NbxClientConfig {
  static constexpr std::uint32_t kNoTimeLimit = 0xFFFFFFFFu;

  std::uint32_t mode = 2;
  std::uint32_t requestTimeoutSeconds = 20;
  std::uint32_t value8 = 10240;
  std::uint32_t value12 = 1024;
  yra::string16_t text16;
  std::uint8_t flag64 = 1;
  std::uint32_t value68 = 0;
  std::uint32_t value72 = 300;
  std::uint32_t value76 = 1000;
  std::uint32_t value80 = 1000;
  std::uint32_t value84 = 10;
  std::uint32_t value88 = 300;
  std::uint32_t value92 = 1800;
  std::uint32_t value96 = 86400;
  yra::vector_t<NbxServerRecord> servers;
  std::uint8_t flag136 = 0;
  yra::vector_t<NbxPropertyRule> propertyRules;
  std::uint32_t value176 = 1000;
  std::uint32_t value180 = 10;
  std::uint32_t value184 = 20;
  std::uint32_t recordSize = 232;
  yra::vector_t<NbxProperty> properties;
  // A 16-bit 1, a 32-bit 4 and a 16-bit 10, packed, little-endian.
  std::uint8_t tail[8] = {1, 0, 4, 0, 0, 0, 10, 0};
};

struct UrlServiceSettings {
  std::uint32_t value = 256;
  std::uint8_t flag1 = 1;
  std::uint8_t flag2 = 1;
};

static_assert(sizeof(yra::string8_t) == 48 && sizeof(yra::string16_t) == 48);
static_assert(sizeof(NbxProperty) == 40 && offsetof(NbxProperty, value) == 8);
static_assert(sizeof(UrlReputationItem) == 80 && offsetof(UrlReputationItem, properties) == 48);
static_assert(sizeof(UrlReputationAnswer) == 56);
static_assert(offsetof(UrlReputationAnswer, details) == 8 && offsetof(UrlReputationAnswer, reserved) == 40 &&
              offsetof(UrlReputationAnswer, ttlSeconds) == 44 && offsetof(UrlReputationAnswer, suppressed) == 48 &&
              offsetof(UrlReputationAnswer, isPhishing) == 49 && offsetof(UrlReputationAnswer, isMalware) == 50);
static_assert(sizeof(NbxServerRecord) == 152 && sizeof(NbxPropertyRule) == 80);
static_assert(offsetof(NbxClientConfig, requestTimeoutSeconds) == 4 && offsetof(NbxClientConfig, value8) == 8 &&
              offsetof(NbxClientConfig, value12) == 12 && offsetof(NbxClientConfig, text16) == 16 &&
              offsetof(NbxClientConfig, flag64) == 64 && offsetof(NbxClientConfig, value68) == 68 &&
              offsetof(NbxClientConfig, value72) == 72 && offsetof(NbxClientConfig, value76) == 76 &&
              offsetof(NbxClientConfig, value80) == 80 && offsetof(NbxClientConfig, value84) == 84 &&
              offsetof(NbxClientConfig, value88) == 88 && offsetof(NbxClientConfig, value92) == 92 &&
              offsetof(NbxClientConfig, value96) == 96 && offsetof(NbxClientConfig, servers) == 104 &&
              offsetof(NbxClientConfig, flag136) == 136 && offsetof(NbxClientConfig, propertyRules) == 144 &&
              offsetof(NbxClientConfig, value176) == 176 && offsetof(NbxClientConfig, value180) == 180 &&
              offsetof(NbxClientConfig, value184) == 184 && offsetof(NbxClientConfig, recordSize) == 188 &&
              offsetof(NbxClientConfig, properties) == 192 && offsetof(NbxClientConfig, tail) == 224);
static_assert(sizeof(NbxClientConfig) == 232);
static_assert(sizeof(UrlServiceSettings) == 8 && offsetof(UrlServiceSettings, flag1) == 4 &&
              offsetof(UrlServiceSettings, flag2) == 5);

}  // namespace cloud_client
