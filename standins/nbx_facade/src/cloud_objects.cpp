/*
 * Answers URL-reputation requests from a cache or through the client's channel, with test switches
 * that can delay, fail or alter the steps. The factory at the end creates the objects by class id.
 * Setup fetches channel, status and cache from the locator and has to succeed before a Request can
 * be answered; Request then sends what the cache lacks through NbxClient::Send, which connects and
 * passes the bytes to the hub. Switches are read from the environment again on each call, so they
 * can change between calls. The mutexes guard members only and are not held during an exchange.
 */
#include "cloud_objects.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <wire_hub/wire_hub.h>
#include <wutils/error.h>
#include <yra/exception_catch.h>

#include "call_log.h"
#include "network.h"
#include "switches.h"
#include "url_exchange.h"

namespace nbx_facade {

using wire_hub::AppendCallLog;
using wire_hub::HexBytes;
using wire_hub::Switches;
using wire_hub::SwitchesFromEnvironment;

namespace {

void Log(const Switches& switches, const std::string& line) {
  if (!switches.log.empty()) AppendCallLog(switches.log, line);
}

// The cache's record of one answer: verdict, the three flags, then the time
// to live, 32 bits little-endian.
constexpr std::size_t kCachedSize = 8;

// Get and Put must build the same key: the URL "a" is stored under "url:a", without a terminator.
std::string CacheKey(const yra::string8_t& url) { return "url:" + std::string(url.data(), url.size()); }

// Verdict 2, phishing set and 300 seconds (0x12C) give the bytes 02 01 00 00 2C 01 00 00. The URL
// is not part of the record, since it is already the key.
yra::vector_t<std::uint8_t> EncodeCached(const wire_hub::UrlAnswer& a) {
  const std::uint32_t ttl = static_cast<std::uint32_t>(a.ttlSeconds);
  const std::uint8_t bytes[kCachedSize] = {a.verdict,
                                           static_cast<std::uint8_t>(a.phishing),
                                           static_cast<std::uint8_t>(a.malware),
                                           static_cast<std::uint8_t>(a.suppressed),
                                           static_cast<std::uint8_t>(ttl),
                                           static_cast<std::uint8_t>(ttl >> 8),
                                           static_cast<std::uint8_t>(ttl >> 16),
                                           static_cast<std::uint8_t>(ttl >> 24)};
  yra::vector_t<std::uint8_t> value;
  value.append(bytes, kCachedSize);
  return value;
}

std::optional<wire_hub::UrlAnswer> DecodeCached(const yra::vector_t<std::uint8_t>& v, const yra::string8_t& url) {
  // A record of another length is taken as a miss by RequestUnlocked, so the URL is asked for
  // again instead of being misread.
  if (v.size() != kCachedSize) return std::nullopt;
  wire_hub::UrlAnswer a;
  a.url.assign(url.data(), url.size());
  a.verdict = v[0];
  a.phishing = v[1] != 0;
  a.malware = v[2] != 0;
  a.suppressed = v[3] != 0;
  // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  a.ttlSeconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[4]) | static_cast<std::uint32_t>(v[5]) << 8 |
                                           static_cast<std::uint32_t>(v[6]) << 16 |
                                           static_cast<std::uint32_t>(v[7]) << 24);
  return a;
}

cloud_client::UrlReputationAnswer ToRecord(const wire_hub::UrlAnswer& a) {
  cloud_client::UrlReputationAnswer record;
  record.verdict = a.verdict;
  record.ttlSeconds = a.ttlSeconds;
  record.suppressed = a.suppressed ? 1 : 0;
  record.isPhishing = a.phishing ? 1 : 0;
  record.isMalware = a.malware ? 1 : 0;
  cloud_client::NbxProperty detail;
  detail.id = 1;
  // The URL goes back as raw bytes without a terminator, so a reader has to use the value's size.
  detail.value.append(reinterpret_cast<const std::uint8_t*>(a.url.data()), a.url.size());
  record.details.push_back(detail);
  return record;
}

// The refuse-iid switch: whether the client or the URL service pretends not
// to have `iid`.
bool Refused(yra::iid_t iid) noexcept {
  // The base interface cannot be refused, even if the switch lists its id.
  if (iid == yra::kIidObject) return false;
  try {
    const Switches switches = SwitchesFromEnvironment();
    return std::find(switches.refuseIids.begin(), switches.refuseIids.end(), iid) != switches.refuseIids.end();
  } catch (...) {
    // The function is noexcept, so an exception must end here; when the switches cannot be read,
    // nothing is refused.
    return false;
  }
}

}  // namespace

// --- the client ----------------------------------------------------------------

void* NbxClient::FindInterface(yra::iid_t iid) noexcept {
  // The refusal comes first, so a listed id looks absent although the class has it.
  if (Refused(iid)) return nullptr;
  switch (iid) {
    case yra::kIidObject:
    // The caller gets a void pointer and uses it as the interface it asked for. Each cast picks
    // the matching base, whose address can differ from that of the object and of the other bases.
    case cloud_client::INbxClientConfig::kIid: return static_cast<cloud_client::INbxClientConfig*>(this);
    case cloud_client::INbxClientControl::kIid: return static_cast<cloud_client::INbxClientControl*>(this);
    case INbxClientChannel::kIid: return static_cast<INbxClientChannel*>(this);
    default: break;
  }
  // The client's other published interfaces have no operation of their own.
  for (const auto& published : cloud_client::kFacadeClasses) {
    // Only the client's own table entry counts; an id published just for another class stays
    // unknown.
    if (published.classId != cloud_client::kClientClassId) continue;
    for (std::uint32_t i = 0; i < published.iidCount; ++i)
      if (published.iids[i] == iid) return static_cast<cloud_client::INbxClientConfig*>(this);
  }
  return nullptr;
}

yra::result_t NbxClient::Configure(const cloud_client::NbxClientConfig* config) {
  try {
    if (config == nullptr) return yra::kInvalidArgument;
    const Switches switches = SwitchesFromEnvironment();
    const auto& c = *config;
    // The line is written before the fail switch is looked at, so a call told to fail still shows
    // in the log. Texts and lists appear by size only, the tail as hex.
    Log(switches, "configure mode=" + std::to_string(c.mode) + " timeout=" + std::to_string(c.requestTimeoutSeconds) +
                      " value8=" + std::to_string(c.value8) + " value12=" + std::to_string(c.value12) +
                      " text16=" + std::to_string(c.text16.size()) + " flag64=" + std::to_string(c.flag64) +
                      " value68=" + std::to_string(c.value68) + " value72=" + std::to_string(c.value72) +
                      " value76=" + std::to_string(c.value76) + " value80=" + std::to_string(c.value80) +
                      " value84=" + std::to_string(c.value84) + " value88=" + std::to_string(c.value88) +
                      " value92=" + std::to_string(c.value92) + " value96=" + std::to_string(c.value96) +
                      " servers=" + std::to_string(c.servers.size()) + " flag136=" + std::to_string(c.flag136) +
                      " rules=" + std::to_string(c.propertyRules.size()) + " value176=" +
                      std::to_string(c.value176) + " value180=" + std::to_string(c.value180) +
                      " value184=" + std::to_string(c.value184) + " size=" + std::to_string(c.recordSize) +
                      " properties=" + std::to_string(c.properties.size()) +
                      " tail=" + HexBytes(c.tail, c.tail + sizeof c.tail));
    // A call refused here leaves the earlier configuration in place, as config_ is assigned only
    // at the end.
    if (switches.failConfigure) return *switches.failConfigure;
    // The client's packed configuration lives where the engine says.
    const std::string configFile = PackedConfigFile(GetServiceLocator());
    if (!configFile.empty()) Log(switches, "config-file " + configFile);
    std::lock_guard<std::mutex> hold(lock_);
    config_ = c;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t NbxClient::Stop() {
  std::optional<std::int32_t> fail;
  // Errors while reading the switches or logging are dropped, so they cannot keep the client from
  // stopping. The fail switch changes only the returned code; the stop itself still happens.
  try {
    const Switches switches = SwitchesFromEnvironment();
    Log(switches, "stop");
    fail = switches.failStop;
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(lock_);
  // The flag changes under the lock that WaitStopped tests it with, so a waiter cannot miss the
  // wake-up.
  stopped_ = true;
  stopped_cv_.notify_all();
  return fail ? *fail : yra::kOk;
}

// Gives true once the client is stopped and false when the time ran out first. A client that is
// already stopped returns at once, and ms is ignored when forever is set.
bool NbxClient::WaitStopped(std::uint32_t ms, bool forever) {
  std::unique_lock<std::mutex> hold(lock_);
  if (forever) {
    stopped_cv_.wait(hold, [&] { return stopped_; });
    return true;
  }
  return stopped_cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return stopped_; });
}

// The switches act in a fixed order: connect, delay, hang, wait out the timeout, fail, and only
// then the real exchange. With both a delay and a fail code set, the code comes back after the
// delay.
yra::result_t NbxClient::Send(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                              std::uint32_t timeoutMs, yra::vector_t<std::uint8_t>* answer) {
  try {
    if (service == nullptr || answer == nullptr) return yra::kInvalidArgument;
    const Switches switches = SwitchesFromEnvironment();
    Log(switches, std::string("send service=") + service + " timeout=" + std::to_string(timeoutMs) +
                      " request=" + HexBytes(first, last));
    {
      // The lock is dropped before connecting, so Stop can get in while a send is under way. A
      // later stop is noticed by the waits below, but this method does not look at the flag again
      // once it calls Exchange.
      std::lock_guard<std::mutex> hold(lock_);
      if (stopped_) return yra::kInvalidState;
    }
    if (const yra::result_t connected = Connect(GetServiceLocator(), switches, service); yra::Failed(connected))
      return connected;
    if (switches.delayMs != 0 && WaitStopped(switches.delayMs, false)) return yra::kInvalidState;
    if (switches.hang) {
      // Only Stop ends this wait, whatever timeout the caller gave.
      WaitStopped(0, true);
      return yra::kInvalidState;
    }
    // A timeout of 5000 gives kOperationTimeout after five seconds, or kInvalidState if Stop comes
    // first. A timeout of 0 waits without limit, so only Stop ends it.
    if (switches.waitOutTimeout) return WaitStopped(timeoutMs, timeoutMs == 0) ? yra::kInvalidState
                                                                                : yra::kOperationTimeout;
    if (switches.fail) return *switches.fail;
    yra::ref_ptr<wire_hub::IWireHub> hub;
    if (yra::Failed(GetServiceLocator()->GetInterface(wire_hub::IWireHub::kIid, 0, hub.put_void())) || !hub)
      return yra::kNotInitialized;
    return hub->Exchange(service, first, last, timeoutMs, answer);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- the URL-reputation service ---------------------------------------------

void* UrlReputationService::FindInterface(yra::iid_t iid) noexcept {
  if (Refused(iid)) return nullptr;
  switch (iid) {
    case yra::kIidObject:
    case cloud_client::IUrlReputationService::kIid: return static_cast<cloud_client::IUrlReputationService*>(this);
    case cloud_client::IUrlReputationServiceSetup::kIid:
      return static_cast<cloud_client::IUrlReputationServiceSetup*>(this);
    default: return nullptr;
  }
}

yra::result_t UrlReputationService::Setup(const cloud_client::UrlServiceSettings* settings) {
  try {
    if (settings == nullptr) return yra::kInvalidArgument;
    const Switches switches = SwitchesFromEnvironment();
    Log(switches, "setup value=" + std::to_string(settings->value) + " flag1=" + std::to_string(settings->flag1) +
                      " flag2=" + std::to_string(settings->flag2));
    if (switches.failSetup) return *switches.failSetup;
    yra::IServiceLocator* locator = GetServiceLocator();
    // Request cannot work without the channel, so Setup fails when it is not found. Status and
    // cache are optional: a failed lookup leaves them null and Request skips them.
    yra::ref_ptr<INbxClientChannel> channel;
    if (yra::Failed(locator->GetInterface(INbxClientChannel::kIid, 0, channel.put_void())) || !channel)
      return yra::kNotInitialized;
    yra::ref_ptr<zepsdk::INbxStatus> status;
    if (yra::Failed(locator->GetInterface(zepsdk::INbxStatus::kIid, 0, status.put_void()))) status.reset();
    yra::ref_ptr<cloud_client::CacheIface> cache;
    if (yra::Failed(locator->GetInterface(cloud_client::CacheIface::kIid, 0, cache.put_void()))) cache.reset();
    // All three are looked up first and then swapped in under one lock, so a Request sees the set
    // of a single Setup. A failed Setup leaves the previous set untouched.
    std::lock_guard<std::mutex> hold(lock_);
    channel_ = std::move(channel);
    status_ = std::move(status);
    cache_ = std::move(cache);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t UrlReputationService::Request(const cloud_client::UrlReputationItem*,
                                            const yra::vector_t<cloud_client::UrlReputationItem>* items,
                                            std::uint32_t timeoutMs,
                                            yra::vector_t<cloud_client::UrlReputationAnswer>* answers) {
  // ZEPErrorException is caught ahead of the general handler and reported as kOutOfMemory whatever
  // it carries. The unnamed first parameter is not used.
  try {
    if (items == nullptr || answers == nullptr) return yra::kInvalidArgument;
    return RequestUnlocked(*items, timeoutMs, answers);
  } catch (const ZEPErrorException&) {
    return yra::kOutOfMemory;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Works in three passes: the cache, one exchange for all misses, then the output. The first two
// fill found, which has one slot per item, so the answers keep the order of the items wherever
// they came from.
yra::result_t UrlReputationService::RequestUnlocked(const yra::vector_t<cloud_client::UrlReputationItem>& items,
                                                    std::uint32_t timeoutMs,
                                                    yra::vector_t<cloud_client::UrlReputationAnswer>* answers) {
  const Switches switches = SwitchesFromEnvironment();
  Log(switches, "request timeout=" + std::to_string(timeoutMs) + " count=" + std::to_string(items.size()));
  yra::ref_ptr<INbxClientChannel> channel;
  yra::ref_ptr<zepsdk::INbxStatus> status;
  yra::ref_ptr<cloud_client::CacheIface> cache;
  {
    // The copied references keep the three objects alive if another Setup replaces the members
    // meanwhile, and let the exchange run without the lock.
    std::lock_guard<std::mutex> hold(lock_);
    channel = channel_;
    status = status_;
    cache = cache_;
  }
  if (!channel) return yra::kNotInitialized;
  // Cleared only after the channel check, so kNotInitialized leaves the caller's vector as it was,
  // while later failures drop its old content.
  answers->clear();
  const std::size_t count = items.size();
  std::vector<std::optional<wire_hub::UrlAnswer>> found(count);

  // A disabled service still gives one record per item, a default answer carrying just the URL.
  // Neither the cache nor the channel is touched.
  if (status && status->IsDisabled()) {
    for (const auto& item : items) {
      wire_hub::UrlAnswer none;
      none.url.assign(item.url.data(), item.url.size());
      answers->push_back(ToRecord(none));
    }
    return yra::kOk;
  }

  std::vector<std::string> misses;
  // Maps a place in the request back to its item. If items 0 and 2 of four are cached, missIndex
  // is {1, 3} and the second reply entry belongs to item 3.
  std::vector<std::size_t> missIndex;
  for (std::size_t i = 0; i < count; ++i) {
    const yra::string8_t& url = items[i].url;
    if (cache) {
      const std::string key = CacheKey(url);
      const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
      yra::vector_t<std::uint8_t> value;
      // Only kOk itself is a hit; another success code counts as a miss.
      if (cache->Get(k, k + key.size(), &value) == yra::kOk) {
        // A record that does not decode leaves the slot empty and falls through to the misses.
        if ((found[i] = DecodeCached(value, url))) {
          Log(switches, "cache-hit " + key);
          continue;
        }
      }
    }
    // A URL listed twice and not cached is sent twice, because the cache is filled only after the
    // reply.
    misses.emplace_back(url.data(), url.size());
    missIndex.push_back(i);
  }

  yra::result_t rc = yra::kOk;
  if (!misses.empty()) {
    yra::vector_t<std::uint8_t> request, reply;
    wire_hub::WriteUrlRequest(misses, &request);
    rc = channel->Send(wire_hub::kUrlServiceName, request.data(), request.data() + request.size(), timeoutMs,
                       &reply);
    if (yra::Succeeded(rc)) {
      const auto read = wire_hub::ReadUrlAnswer(reply.data(), reply.data() + reply.size());
      // An unreadable reply fails the whole call; cached answers already found are not handed out.
      if (!read) return yra::kInvalidArgument;
      // Bounded by both sizes: a short reply leaves the last slots empty, and surplus entries are
      // ignored.
      for (std::size_t j = 0; j < read->size() && j < misses.size(); ++j) {
        found[missIndex[j]] = (*read)[j];
        const wire_hub::UrlAnswer& answer = (*read)[j];
        // A negative time to live means no caching here; cast to unsigned, -1 would become
        // 4294967295 seconds. Zero is still stored.
        if (cache && answer.ttlSeconds >= 0) {
          const std::string key = CacheKey(items[missIndex[j]].url);
          const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
          const yra::vector_t<std::uint8_t> value = EncodeCached(answer);
          const std::uint32_t ttl = static_cast<std::uint32_t>(answer.ttlSeconds);
          // The result is not looked at, so a cache that refuses the entry does not spoil the
          // answer.
          cache->Put(k, k + key.size(), &value, &ttl);
          Log(switches, "cache-put " + key + " ttl=" + std::to_string(ttl));
        }
      }
    } else if (rc != yra::kOperationTimeout) {
      // A timeout does not end here: cached answers ahead of the first miss are still handed out
      // along with the timeout code. Other failures return at once, with no answers.
      return rc;
    }
  }

  std::size_t limit = count;
  // The switch forces the timeout code even when its number covers all items. With 2 and five
  // answered items, the first two are handed out.
  if (switches.timeoutAfter) {
    limit = std::min<std::size_t>(limit, *switches.timeoutAfter);
    rc = yra::kOperationTimeout;
  }
  // Stops at the first empty slot, since callers can match answers to items only by position. If
  // the second of three is unanswered, the third is held back too.
  for (std::size_t i = 0; i < limit && found[i]; ++i) answers->push_back(ToRecord(*found[i]));
  if (switches.answersDelta > 0) {
    for (std::int32_t extra = 0; extra < switches.answersDelta; ++extra)
      answers->push_back(ToRecord(wire_hub::UrlAnswer{"extra", 2, 0, true, true, false}));
  } else if (switches.answersDelta < 0) {
    // The drop is capped at what is there: three answers and a delta of -5 leave none. The records
    // go from the end, so those left still match their items.
    const std::size_t drop = std::min<std::size_t>(answers->size(), static_cast<std::size_t>(-switches.answersDelta));
    answers->resize(answers->size() - drop);
  }
  return rc;
}

// --- the permission provider -------------------------------------------------

void* PermissionProvider::FindInterface(yra::iid_t iid) noexcept {
  // Unlike the client and the URL service, this class does not consult the refusal switch.
  switch (iid) {
    case yra::kIidObject:
    case zepsdk::INbxPermissionProvider::kIid:
    case zepsdk::INbxPermissionSettings::kIid: return static_cast<zepsdk::INbxPermissionSettings*>(this);
    default: return nullptr;
  }
}

yra::result_t PermissionProvider::SetPermissions(const yra::vector_t<std::uint32_t>* permissions) {
  try {
    if (permissions == nullptr) return yra::kInvalidArgument;
    std::string line = "permissions";
    // Permissions 1 and 7 log as "permissions 1 7". An empty list logs the bare word and then
    // clears the stored set, as each call replaces it whole.
    for (std::uint32_t p : *permissions) line += " " + std::to_string(p);
    Log(SwitchesFromEnvironment(), line);
    std::lock_guard<std::mutex> hold(lock_);
    permissions_.assign(permissions->begin(), permissions->end());
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- the other classes and the factory ----------------------------------------

void* PublishedObject::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject) return static_cast<yra::IObject*>(this);
  // Every id in the class's table entry gets the same IObject pointer, so such an object answers
  // for its interfaces without adding operations to them.
  for (std::uint32_t i = 0; i < published_->iidCount; ++i)
    if (published_->iids[i] == iid) return static_cast<yra::IObject*>(this);
  return nullptr;
}

namespace {

// The factory calls this for each object it makes; the class id in the table entry picks the type.
yra::result_t MakeFacadeObject(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published,
                               yra::iid_t iid, void** out, bool block) {
  switch (published->classId) {
    case cloud_client::kClientClassId:
      return wire_hub::MakeCloudObject<NbxClient>(locator, published->classId, iid, out, block);
    case cloud_client::kUrlServiceClassId:
      return wire_hub::MakeCloudObject<UrlReputationService>(locator, published->classId, iid, out, block);
    case cloud_client::kPermissionProviderClassId:
      return wire_hub::MakeCloudObject<PermissionProvider>(locator, published->classId, iid, out, block);
    default:
      // The entry goes along as one more argument, because PublishedObject serves any class
      // without a type of its own and learns its interface ids from it.
      return wire_hub::MakeCloudObject<PublishedObject>(locator, published->classId, iid, out, block, published);
  }
}

}  // namespace

yra::result_t GetCloudClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                   yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  for (const auto& published : cloud_client::kFacadeClasses) {
    // The transport class is refused by id, so it ends in kNotImplemented even when the table
    // lists it.
    if (published.classId != clsid || clsid == cloud_client::kFacadeTransportClassId) continue;
    // The loop binds by reference, so this address is that of the table entry; the address of a
    // loop copy would dangle once the function returns.
    return wire_hub::CreateCloudClassFactory(locator, &published, &MakeFacadeObject, out);
  }
  return yra::kNotImplemented;
}

}  // namespace nbx_facade
