// The reference engine library: engine, database, lists, message checker,
// database compiler and Vortel component, and the library's exports.
//
// Every object counts itself among the library's live objects, so the
// unload query says yes only when nothing of the library is in use. Every
// slot catches everything: no exception leaves the library.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <yra/object.h>

#include "bases_io.h"
#include "dump.h"
#include "loader/util/utf.h"
#include "rules.h"
#include "switches.h"
#include "verdict.h"
#include "zep_engine/engine_api.h"
#include "zep_engine/engine_context.h"
#include "zep_engine/loader_api.h"

// C linkage keeps the exported names unmangled, so they can be looked up by plain name. Default
// visibility keeps them exported even when the build hides other symbols.
#define REFENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace refengine {
namespace {

using yra::result_t;
using zep_engine::EngineContext;

constexpr result_t kInvalidArgument = yra::kInvalidArgument;
constexpr result_t kNotImplemented = yra::kNotImplemented;
// Answered when a call needs an earlier one that has not succeeded: reading a checker's result
// before a good Check, or asking a Vortel about a restart before Start.
constexpr result_t kNotInitialized = yra::MakeResult(0x8000006B);
constexpr result_t kUnknown = yra::kUnknownException;
// Private ids: a list of this library, and the parent receiver of its
// top-level objects.
constexpr yra::iid_t kIidRefList = 0x5245464C;
// setParentObject asks an object for this id. Engine, Compiler and Vortel answer it through
// Services::Find; lists, databases, checkers and factories refuse it.
constexpr yra::iid_t kIidParentReceiver = 0x52454650;

// Raised and lowered by the RefCounted constructor and destructor, so factories, lists and
// checkers count as much as engines do.
std::atomic<int> gLive{0};

// An object starts with one reference that belongs to whoever made it, which is why methods that
// hand out a `new` object do not call AddRef. The last Release deletes the object, so it must be
// made with new.
template <class Base>
class RefCounted : public Base {
 public:
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // Kept in a local because the object, and refs_ with it, may be gone by the return.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  RefCounted() { ++gLive; }
  virtual ~RefCounted() { --gLive; }

  // The void pointer has to be made from Base*, because callers turn it back into Base*; one made
  // from another type could hold another address.
  void* Self() { return static_cast<Base*>(this); }
  // The end of every QueryInterface: `part` (this object, a part of it, or null
  // for an id it does not answer) handed out with a reference added.
  result_t Answer(void* part, void** out) {
    if (part == nullptr) {
      *out = nullptr;
      return yra::kInterfaceNotSupported;
    }
    // The reference is the whole object's even when `part` is a receiver inside it, since the
    // receivers forward their Release to the owner.
    AddRef();
    *out = part;
    return 0;
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Runs a slot's body and turns what it throws into a result code. The bad_alloc handler must come
// first, or the general one would take its case too. Outputs written before the throw stay as they
// are.
template <class F>
result_t Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return yra::kOutOfMemory;
  } catch (...) {
    return kUnknown;
  }
}

// --- the context and parent receivers ----------------------------------------

class ContextSlot final : public zep_engine::IEngineContextReceiver {
 public:
  // `owner` is the object this slot is a member of. The slot has no count of its own: references
  // taken on it are the owner's, so the owner lives while anyone holds the slot. No reference is
  // added here, since an object that held itself would not be deleted.
  explicit ContextSlot(yra::IObject* owner) : context(nullptr), owner_(owner) {}
  std::uint32_t AddRef() override { return owner_->AddRef(); }
  std::uint32_t Release() override { return owner_->Release(); }
  result_t QueryInterface(yra::iid_t iid, void** out) override { return owner_->QueryInterface(iid, out); }
  // Written by the loader right after the object is made: the first field
  // after the table pointer.
  const EngineContext* context;

 private:
  yra::IObject* owner_;
};

// An interface of this library's own, through which setParentObject reaches an object without
// knowing its class.
struct IParentReceiver : yra::IObject {
  virtual void SetParent(yra::IObject* parent) = 0;

 protected:
  // Not public, so code that holds only the interface cannot delete the object and has to use
  // Release.
  ~IParentReceiver() = default;
};

class ParentSlot final : public IParentReceiver {
 public:
  explicit ParentSlot(yra::IObject* owner) : owner_(owner) {}
  std::uint32_t AddRef() override { return owner_->AddRef(); }
  std::uint32_t Release() override { return owner_->Release(); }
  result_t QueryInterface(yra::iid_t iid, void** out) override { return owner_->QueryInterface(iid, out); }
  // The pointer is stored as given, with no reference added or dropped, so the slot does not keep
  // the parent alive.
  void SetParent(yra::IObject* parent) override { parent_ = parent; }
  yra::IObject* parent() const { return parent_; }

 private:
  yra::IObject* owner_;
  yra::IObject* parent_ = nullptr;
};

// What the top-level objects share: the two receivers, the log level and
// the way to log and allocate through the loader's context.
class Services {
 public:
  // Runs while the owner is still being built, so the receivers only store the pointer and do not
  // call it.
  explicit Services(yra::IObject* owner) : context_(owner), parent_(owner) {}

  // Each cast picks the exact interface the caller will read back from the void pointer. No
  // reference is added here; Answer does that.
  void* Find(yra::iid_t iid) {
    if (iid == zep_engine::kIidContextReceiver) return static_cast<zep_engine::IEngineContextReceiver*>(&context_);
    if (iid == kIidParentReceiver) return static_cast<IParentReceiver*>(&parent_);
    return nullptr;
  }
  // The loader writes the context only after the object is made, so it is looked up on each call.
  // Until it is set and names an allocator, the default one serves.
  ZEPAllocator* Allocator() const {
    const EngineContext* ctx = context_.context;
    return ctx != nullptr && ctx->allocator != nullptr ? ctx->allocator : zep_default_allocator();
  }
  // Text above logLevel is dropped before the conversion is paid for. With the starting level of
  // 3, a failed load (level 2) is passed on, while a good load (5) and a verdict (6) are not until
  // SetLogLevel raises the limit.
  void Log(std::uint32_t level, const std::string& text) const {
    const EngineContext* ctx = context_.context;
    if (ctx == nullptr || ctx->trace == nullptr || level > logLevel.load()) return;
    const std::u16string wide = zep_loader_utf::Utf8ToUtf16Lenient(text.data(), text.size());
    ctx->trace(level, wide.c_str(), static_cast<std::uint32_t>(wide.size()));
  }
  // Atomic because SetLogLevel may store it while a check on another thread reads it in Log.
  std::atomic<std::uint32_t> logLevel{3};

 private:
  ContextSlot context_;
  ParentSlot parent_;
};

std::string Narrow(const char16_t* text) { return zep_loader_utf::Utf16ToUtf8Lenient(text); }

// The test switch room-after-compile: fills the file system of the
// database's folder but for `room` bytes, with a file beside the database.
void LeaveRoom(const std::string& database, std::uint64_t room) {
  namespace fs = std::filesystem;
  const fs::path filler = fs::path(database).parent_path() / "refengine-filler";
  std::ofstream out(filler, std::ios::binary | std::ios::app);
  const std::vector<char> chunk(65536, 'f');
  for (;;) {
    // Bytes still in the stream's buffer would not show in the free space, so each round flushes
    // before it measures.
    out.flush();
    std::error_code error;
    const fs::space_info space = fs::space(filler.parent_path(), error);
    // The stream test also ends the loop when writing fails; without it the free space would stay
    // the same and the loop would go on for ever.
    if (error || !out || space.available <= room) return;
    // With room 1000 and 100000 bytes free, the first write is 65536 and leaves 34464, and the
    // second is 33464 and leaves 1000, if the file takes up just the bytes written. The test above
    // keeps the subtraction from going below zero.
    const std::uint64_t more = std::min<std::uint64_t>(space.available - room, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(more));
  }
}

// --- lists -----------------------------------------------------------------

class List final : public RefCounted<zep_engine::IZEPList> {
 public:
  // The list keeps its own copy of the switches and no reference to the database, so it can
  // outlive the database that made it.
  List(ListKind kind, std::string switches) : kind_(kind), switches_(std::move(switches)) {}
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    // Answering the private id is how Checker::Check knows that a list is of this class before it
    // casts to List.
    return Answer(iid == 0 || iid == kIidRefList ? Self() : nullptr, out);
  }
  result_t Reserved03() override { return kNotImplemented; }
  result_t Reserved04() override { return kNotImplemented; }
  result_t AddItem(const char* item, std::uint32_t weight) override {
    return Guard([&]() -> result_t {
      if (item == nullptr) return kInvalidArgument;
      const Switches sw = EffectiveSwitches(switches_);
      // A forced failure comes before validation, so it is returned even for an item that would be
      // refused.
      if (sw.listFail != 0) return sw.listFail;
      if (!ValidListItem(kind_, item)) return kInvalidArgument;
      std::lock_guard<std::mutex> guard(lock_);
      // The weight is kept only for DNS and phrase lists. An IP item added with weight 50 is
      // stored with 0.
      items_.push_back(ListItem{item, kind_ == ListKind::kDns || kind_ == ListKind::kPhrase ? weight : 0});
      return 0;
    });
  }
  // Returns a copy made under the lock, so a check works on a fixed snapshot while other threads
  // go on adding items.
  std::vector<ListItem> Items() {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
  }

 private:
  ListKind kind_;
  std::string switches_;
  std::mutex lock_;
  std::vector<ListItem> items_;
};

// --- database and checker -----------------------------------------------------

struct DatabaseState {
  // Filled once by Engine::LoadDatabase and then shared as const, so a database and its checkers
  // read it without a lock.
  Rules rules;
  std::uint64_t date = 0;
};

// Holds the decision on one message at a time: Check stores it, then GetResult and GetMessageData
// read it. lock_ covers all three, so a reader waits for a running Check. The reference on the
// database keeps the engine alive too, and with it the Services that services_ points to.
class Checker final : public RefCounted<zep_engine::IZEPMessageChecker> {
 public:
  Checker(yra::IObject* database, const Services* services, std::shared_ptr<const DatabaseState> state)
      : database_(database), services_(services), state_(std::move(state)) {
    database_->AddRef();
  }
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    return Answer(iid == 0 ? Self() : nullptr, out);
  }
  result_t Reserved03() override { return kNotImplemented; }
  result_t Reserved04() override { return kNotImplemented; }
  result_t Reserved05() override { return kNotImplemented; }
  result_t Reserved06() override { return kNotImplemented; }
  result_t Reserved08() override { return kNotImplemented; }
  result_t Reserved09() override { return kNotImplemented; }
  result_t Reserved10() override { return kNotImplemented; }
  result_t Reserved12() override { return kNotImplemented; }
  result_t Reserved13() override { return kNotImplemented; }

  result_t Check(const zep_engine::EngineEnvelope* envelope, const zep_engine::MessageBlock* message,
                 const zep_engine::CheckParameters* parameters) override {
    return Guard([&]() -> result_t {
      std::lock_guard<std::mutex> guard(lock_);
      // Cleared before anything can fail, so after a failed Check the getters answer
      // kNotInitialized and not the previous message's decision.
      decision_.reset();
      if (envelope == nullptr || message == nullptr || parameters == nullptr) return kInvalidArgument;
      if (message->content == nullptr && message->length != 0) return kInvalidArgument;
      if (envelope->recipientCount != 0 && envelope->recipients == nullptr) return kInvalidArgument;

      MessageInput in;
      if (parameters->lists != nullptr) {
        // Each copy goes to the index it came from, since the index is what tells the lists apart;
        // a null entry leaves its place untouched.
        for (std::size_t i = 0; i < zep_engine::kListCount; ++i) {
          zep_engine::IZEPList* list = parameters->lists[i];
          if (list == nullptr) continue;
          // Only lists of this library are trusted with their contents.
          void* mine = nullptr;
          if (list->QueryInterface(kIidRefList, &mine) != 0 || mine == nullptr) return kInvalidArgument;
          // The void pointer was made from IZEPList*, so it goes back to that type first and only
          // then down to List.
          List* own = static_cast<List*>(static_cast<zep_engine::IZEPList*>(mine));
          in.lists[i] = own->Items();
          // Drops the reference that QueryInterface added; the items are already copied.
          own->Release();
        }
      }
      const Switches sw = EffectiveSwitches(state_->rules.switches);
      // The dump comes before the delay, the crash and the forced failure, so it is written even
      // for a check that ends in one of them.
      if (!sw.dump.empty()) WriteDump(sw.dump, *envelope, message->length, *parameters, in.lists);
      if (sw.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.delayMs));
      // An empty crashOn matches each message that has content; otherwise the content must hold
      // crashOn somewhere. The null test comes first because the string_view is built from that
      // pointer.
      if (sw.crash != CrashKind::kNone && message->content != nullptr &&
          (sw.crashOn.empty() ||
           std::string_view(reinterpret_cast<const char*>(message->content), message->length).find(sw.crashOn) !=
               std::string_view::npos))
        CrashNow(sw.crash);
      if (sw.checkFail != 0) return sw.checkFail;

      // The view points into the caller's message and copies nothing. With null content, which is
      // accepted only with length 0, it is left as it starts.
      if (message->content != nullptr)
        in.content = std::string_view(reinterpret_cast<const char*>(message->content), message->length);
      // 4 and 16 bytes are the sizes of IPv4 and IPv6 addresses. Any other length does not fail
      // the check; the message is then judged without an address. The test also limits what memcpy
      // copies.
      if (envelope->addressLength == 4 || envelope->addressLength == 16) {
        in.addressLength = envelope->addressLength;
        std::memcpy(in.address, envelope->address, envelope->addressLength);
      }
      // A null name or sender counts as empty. So does a null recipient below, which still keeps
      // its place in the list.
      in.clientName = envelope->clientName != nullptr ? envelope->clientName : "";
      in.heloName = envelope->heloName != nullptr ? envelope->heloName : "";
      in.mailFrom = envelope->mailFrom != nullptr ? envelope->mailFrom : "";
      for (std::uint32_t i = 0; i < envelope->recipientCount; ++i)
        in.recipients.emplace_back(envelope->recipients[i] != nullptr ? envelope->recipients[i] : "");

      Decision d = Decide(in, state_->rules);
      std::optional<std::uint32_t> verdict = sw.verdict;
#ifdef REFENGINE_FIXED_VERDICT
      // A test fixture's build only (see CMakeLists.txt): its code, whatever
      // its rules, gives this verdict.
      if (!verdict) verdict = REFENGINE_FIXED_VERDICT;
#endif
      // A forced value replaces only its own field. With verdict 3 forced and a rating of 40 from
      // the rules, the header is rebuilt with "content=3; content-rating=40; method=forced", so
      // that header and fields agree.
      if (verdict || sw.rating) {
        if (verdict) d.verdict = *verdict;
        if (sw.rating) d.rating = *sw.rating;
        d.method = "forced";
        d.header = std::string(kServiceHeaderName) + ": content=" + std::to_string(d.verdict) +
                   "; content-rating=" + std::to_string(d.rating) + "; method=forced";
      }
      services_->Log(6, "reference engine: verdict " + std::to_string(d.verdict) + ", rating " +
                            std::to_string(d.rating) + ", method " + d.method);
      // Moved last, after the log has read `d`. From here on the getters have something to answer.
      decision_ = std::move(d);
      return 0;
    });
  }

  // Adds to the caller's record: the method is appended and the header pushed, so a second call on
  // the same record would repeat them. The decision is only read and can be fetched again.
  result_t GetResult(zep_engine::EngineResult* result) override {
    return Guard([&]() -> result_t {
      std::lock_guard<std::mutex> guard(lock_);
      if (result == nullptr) return kInvalidArgument;
      if (!decision_) return kNotInitialized;
      const Switches sw = EffectiveSwitches(state_->rules.switches);
      if (sw.resultFail != 0) return sw.resultFail;
      result->verdict = decision_->verdict;
      result->rating = decision_->rating;
      result->method.append(decision_->method.data(), decision_->method.size());
      result->headers.push_back(yra::string8_t(decision_->header.c_str(), result->headers.get_allocator()));
      result->holdForReputation = decision_->hold ? 1 : 0;
      return 0;
    });
  }

  result_t GetMessageData(zep_engine::MessageData* data) override {
    return Guard([&]() -> result_t {
      std::lock_guard<std::mutex> guard(lock_);
      if (data == nullptr) return kInvalidArgument;
      if (!decision_) return kNotInitialized;
      const Switches sw = EffectiveSwitches(state_->rules.switches);
      if (sw.dataFail != 0) return sw.dataFail;
      for (const std::string& url : decision_->urls)
        data->urls.push_back(yra::string8_t(url.c_str(), data->urls.get_allocator()));
      // The text and the parts point into copies kept in the record's first
      // vector, so the record owns all it points to: this checker goes back
      // to its pool, and serves the next message, while the scan still reads
      // the record.
      const MessageParts& message = decision_->message;
      zep_engine::StringVector& store = data->first;
      // Both strings are added in one step before the references below are taken, since growing
      // the vector later could move them. They are found from the end because the record may
      // already hold other strings.
      store.append_copies(2, yra::string8_t(store.get_allocator()));
      yra::string8_t& body = store[store.size() - 2];
      yra::string8_t& text = store[store.size() - 1];
      body.append(message.body.data(), message.body.size());
      text.append(message.text.data(), message.text.size());
      // Taken only after the appends, which may move a string's storage. Changing either string
      // after this point could leave these pointers dangling.
      data->textBegin = text.data();
      data->textEnd = text.data() + text.size();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
      for (const MessagePart& part : message.parts) {
        zep_engine::MessagePartRecord record{};
        // A part's begin and end are offsets into the body, so they fit the copy as well: a part
        // from 10 to 25 becomes the 15 bytes that start at bytes + 10.
        record.contentBegin = bytes + part.begin;
        record.contentEnd = bytes + part.end;
        record.kind = part.kind;
        record.first = yra::string8_t(part.name.c_str(), data->parts.get_allocator());
        record.second = yra::string8_t(part.type.c_str(), data->parts.get_allocator());
        data->parts.push_back(record);
      }
      return 0;
    });
  }

 private:
  // Undoes the constructor's AddRef. If it was the last reference, the database goes here and may
  // take the engine with it, so services_ must not be used afterwards.
  ~Checker() override { database_->Release(); }
  yra::IObject* database_;
  const Services* services_;
  std::shared_ptr<const DatabaseState> state_;
  std::mutex lock_;
  std::optional<Decision> decision_;
};

// Hands out lists and checkers over one loaded state. Loading again makes a new Database, so
// checkers made from this one stay on the rules they began with.
class Database final : public RefCounted<zep_engine::IZEPDatabase> {
 public:
  Database(yra::IObject* engine, const Services* services, std::shared_ptr<const DatabaseState> state)
      : engine_(engine), services_(services), state_(std::move(state)) {
    engine_->AddRef();
  }
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    return Answer(iid == 0 ? Self() : nullptr, out);
  }
  result_t Reserved03() override { return kNotImplemented; }
  result_t Reserved04() override { return kNotImplemented; }
  result_t Reserved05() override { return kNotImplemented; }
  result_t Reserved06() override { return kNotImplemented; }
  result_t Reserved07() override { return kNotImplemented; }
  result_t Reserved08() override { return kNotImplemented; }
  result_t Reserved14() override { return kNotImplemented; }
  result_t Reserved16() override { return kNotImplemented; }
  result_t Reserved17() override { return kNotImplemented; }

  result_t GetDatabaseDate(std::uint64_t* seconds) override {
    return Guard([&]() -> result_t {
      if (seconds == nullptr) return kInvalidArgument;
      // The forced failure returns before the output is written, so the caller's value is left
      // alone.
      if (const std::int32_t fail = EffectiveSwitches(state_->rules.switches).dateFail) return fail;
      *seconds = state_->date;
      return 0;
    });
  }
  result_t CreateEmailList(std::uint32_t, zep_engine::IZEPList** out) override { return MakeList(ListKind::kEmail, out); }
  result_t CreateIpList(std::uint32_t, zep_engine::IZEPList** out) override { return MakeList(ListKind::kIp, out); }
  result_t CreateDnsList(std::uint32_t, zep_engine::IZEPList** out) override { return MakeList(ListKind::kDns, out); }
  result_t CreatePhraseList(std::uint32_t, zep_engine::IZEPList** out) override {
    return MakeList(ListKind::kPhrase, out);
  }
  result_t GetVersion(zep_engine::DatabaseVersion* version) override {
    return Guard([&]() -> result_t {
      if (version == nullptr) return kInvalidArgument;
      if (const std::int32_t fail = EffectiveSwitches(state_->rules.switches).versionFail) return fail;
      version->major = state_->rules.versionMajor;
      version->minor = state_->rules.versionMinor;
      version->build = state_->rules.versionBuild;
      version->text.assign(state_->rules.versionText.data(), state_->rules.versionText.size());
      return 0;
    });
  }
  result_t CreateChecker(std::uint32_t, zep_engine::IZEPMessageChecker** out) override {
    return Guard([&]() -> result_t {
      if (out == nullptr) return kInvalidArgument;
      *out = nullptr;
      const Switches sw = EffectiveSwitches(state_->rules.switches);
      // The caller's pointer is already null here, so a forced failure hands out no checker.
      if (sw.checkerFail != 0) return sw.checkerFail;
      *out = new Checker(static_cast<zep_engine::IZEPDatabase*>(this), services_, state_);
      return 0;
    });
  }

 private:
  ~Database() override { engine_->Release(); }
  // The shared body of the four list-making methods, which do not use their first argument. The
  // list's starting reference becomes the caller's.
  result_t MakeList(ListKind kind, zep_engine::IZEPList** out) {
    return Guard([&]() -> result_t {
      if (out == nullptr) return kInvalidArgument;
      *out = new List(kind, state_->rules.switches);
      return 0;
    });
  }
  yra::IObject* engine_;
  const Services* services_;  // the engine's, kept alive through engine_
  std::shared_ptr<const DatabaseState> state_;
};

// --- top-level objects ----------------------------------------------------------

class Engine final : public RefCounted<zep_engine::IZEPEngine> {
 public:
  Engine() : services_(static_cast<zep_engine::IZEPEngine*>(this)) {}
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* part = services_.Find(iid);
    // The two older ids get the same pointer as the current one, so callers of all three share a
    // single method table.
    if (iid == 0 || iid == zep_engine::zep_engine550::IZEPEngine::kIid ||
        iid == zep_engine::zep_engine531::IZEPEngine::kIid || iid == zep_engine::IZEPEngine::kIid)
      part = Self();
    return Answer(part, out);
  }
  result_t SetServiceFolder(const char16_t* path) override {
    return Guard([&]() -> result_t {
      if (path == nullptr) return kInvalidArgument;
      std::lock_guard<std::mutex> guard(lock_);
      serviceFolder_ = Narrow(path);
      return 0;
    });
  }
  result_t Reserved04() override { return kNotImplemented; }
  result_t Reserved05() override { return kNotImplemented; }
  result_t SetLogLevel(std::uint32_t level) override {
#ifdef REFENGINE_ENGINE_LOG_LEVEL_ANSWER
    // A test fixture's build only (see CMakeLists.txt).
    (void)level;
    return yra::MakeResult(REFENGINE_ENGINE_LOG_LEVEL_ANSWER);
#else
    services_.logLevel.store(level);
    return 0;
#endif
  }
  result_t Reserved07() override { return kNotImplemented; }
  // Reads the file, parses its rules into a fresh state and wraps that in a Database that holds a
  // reference to this engine. The output is nulled before the paths are checked, so a failure from
  // there on leaves no database behind.
  result_t LoadDatabase(std::uint32_t, const zep_engine::DatabasePaths* paths, zep_engine::IZEPDatabase** out) override {
    return Guard([&]() -> result_t {
      if (out == nullptr) return kInvalidArgument;
      *out = nullptr;
      if (paths == nullptr || paths->database == nullptr) return kInvalidArgument;
      BasesContent content;
      const result_t r = ReadBases(services_.Allocator(), paths->database, &content);
      if (yra::Failed(r)) {
        services_.Log(2, "reference engine: cannot load the database " + Narrow(paths->database));
        return r;
      }
      auto state = std::make_shared<DatabaseState>();
      // The answer is not looked at here. ParseRules fills its output only on success, so a text
      // it refuses leaves the default rules, with thresholds 100 and 50.
      ParseRules(content.rules, &state->rules, nullptr);
      state->date = content.date;
      const Switches sw = EffectiveSwitches(state->rules.switches);
      // The delay comes before the forced failure, so both switches together give a slow load that
      // then fails.
      if (sw.loadDelayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(sw.loadDelayMs));
#ifdef REFENGINE_LOAD_HANGS_MS
      std::this_thread::sleep_for(std::chrono::milliseconds(REFENGINE_LOAD_HANGS_MS));
#endif
      if (sw.loadFail != 0) return sw.loadFail;
      *out = new Database(static_cast<zep_engine::IZEPEngine*>(this), &services_, std::move(state));
      services_.Log(5, "reference engine: database loaded from " + Narrow(paths->database));
      return 0;
    });
  }

 private:
  Services services_;
  std::mutex lock_;
  std::string serviceFolder_;
};

class Compiler final : public RefCounted<zep_engine::IZEPEngineCompiler> {
 public:
  Compiler() : services_(static_cast<zep_engine::IZEPEngineCompiler*>(this)) {}
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* part = services_.Find(iid);
    if (iid == 0 || iid == zep_engine::IZEPEngineCompiler::kIid) part = Self();
    return Answer(part, out);
  }
  result_t SetServiceFolder(const char16_t* path) override {
    if (const std::int32_t fail = EffectiveSwitches("").compilerFail) return fail;
    // The folder is only checked for null and not kept; Compile takes its paths from its own
    // argument.
    return path != nullptr ? 0 : kInvalidArgument;
  }
  result_t Compile(std::uint32_t, const zep_engine::CompilePaths* paths, std::uint32_t*) override {
    return Guard([&]() -> result_t {
      if (paths == nullptr) return kInvalidArgument;
      std::string error;
      const result_t r = CompileUpdate(services_.Allocator(), paths->updates, paths->plugins, paths->database, &error);
      if (yra::Failed(r))
        services_.Log(2, "reference engine: compilation failed: " + error);
      else
        services_.Log(5, "reference engine: database compiled into " + Narrow(paths->database));
      // Only a good compile is followed by the filler, so the database is already written when the
      // space is taken up.
      if (const std::optional<std::uint64_t> room = EffectiveSwitches("").roomAfterCompile; room && !yra::Failed(r))
        LeaveRoom(Narrow(paths->database), *room);
      return r;
    });
  }
  result_t SetLogLevel(std::uint32_t level) override {
    if (const std::int32_t fail = EffectiveSwitches("").compilerFail) return fail;
    services_.logLevel.store(level);
    return 0;
  }

 private:
  Services services_;
};

class Vortel final : public RefCounted<zep_engine::IZEPVortel> {
 public:
  Vortel() : services_(static_cast<zep_engine::IZEPVortel*>(this)) {}
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* part = services_.Find(iid);
    if (iid == 0 || iid == zep_engine::zep_engine554::IZEPVortel::kIid || iid == zep_engine::IZEPVortel::kIid)
      part = Self();
    return Answer(part, out);
  }
  result_t Start(const zep_engine::VortelStartParams* params, std::uint32_t* state) override {
    return Guard([&]() -> result_t {
      if (params == nullptr || state == nullptr) return kInvalidArgument;
      const Switches sw = EffectiveSwitches("");
      if (sw.startFail != 0) return sw.startFail;
      BasesContent content;
      // Read to prove that the database loads and to learn its date; the rest of the content is
      // not kept. This happens before the lock is taken, so a slow read holds up no other call and
      // a failed one leaves the earlier state untouched.
      const result_t r = ReadBases(services_.Allocator(), params->database.c_str(), &content);
      if (yra::Failed(r)) return r;
      std::lock_guard<std::mutex> guard(lock_);
      // Copied because IsRestartNeeded opens the file again after this call, when `params` may be
      // gone.
      database_ = std::u16string(params->database.c_str(), params->database.size());
      startDate_ = content.date;
      running_ = true;
      *state = 1;
      return 0;
    });
  }
  result_t Stop() override {
    std::lock_guard<std::mutex> guard(lock_);
    // The path and the start date stay, so IsRestartNeeded can still answer after a stop.
    running_ = false;
    return 0;
  }
  result_t IsRestartNeeded(std::uint8_t* needed) override {
    return Guard([&]() -> result_t {
      if (needed == nullptr) return kInvalidArgument;
      const Switches sw = EffectiveSwitches("");
      // A set switch answers at once, even before Start, without reading the file.
      if (sw.restartNeeded) {
        *needed = *sw.restartNeeded ? 1 : 0;
        return 0;
      }
      std::lock_guard<std::mutex> guard(lock_);
      if (database_.empty()) return kNotInitialized;
      BasesContent content;
      // Reads the file again and compares its date with the one seen at Start. Any difference
      // counts, not only a newer date: started with 1000, a file that now says 900 also gives 1.
      // The lock keeps path and date from the same Start.
      const result_t r = ReadBases(services_.Allocator(), database_.c_str(), &content);
      if (yra::Failed(r)) return r;
      *needed = content.date != startDate_ ? 1 : 0;
      return 0;
    });
  }
  result_t SetLogLevel(std::uint32_t level) override {
#ifdef REFENGINE_VORTEL_LOG_LEVEL_ANSWER
    // A test fixture's build only (see CMakeLists.txt).
    (void)level;
    return yra::MakeResult(REFENGINE_VORTEL_LOG_LEVEL_ANSWER);
#else
    services_.logLevel.store(level);
    return 0;
#endif
  }

 private:
  Services services_;
  std::mutex lock_;
  std::u16string database_;
  std::uint64_t startDate_ = 0;
  bool running_ = false;
};

// Makes objects of the one class id it was given. It is counted like the other objects, so a held
// factory also keeps the library in use.
class Factory final : public RefCounted<yra::IObjectFactory> {
 public:
  explicit Factory(std::uint32_t clsid) : clsid_(clsid) {}
  result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    return Answer(iid == 0 || iid == yra::kIidObjectFactory ? Self() : nullptr, out);
  }
  result_t CreateInstance(yra::IServiceLocator*, yra::iid_t iid, void** out) override {
    return Guard([&]() -> result_t {
      if (out == nullptr) return kInvalidArgument;
      *out = nullptr;
      yra::IObject* object = nullptr;
      // These cases match the ids that yraGetObjectFactory lets through, so a new class has to be
      // added in both places.
      switch (clsid_) {
        case zep_engine::loader::kClsidEngine: object = static_cast<zep_engine::IZEPEngine*>(new Engine()); break;
        case zep_engine::loader::kClsidVortel: object = static_cast<zep_engine::IZEPVortel*>(new Vortel()); break;
        case zep_engine::loader::kClsidUpdateLoader:
          object = static_cast<zep_engine::IZEPEngineCompiler*>(new Compiler());
          break;
        default: return kNotImplemented;
      }
      const result_t r = object->QueryInterface(iid, out);
      // Drops the starting reference. If the interface was found, the reference that
      // QueryInterface added is the caller's; if not, this deletes the object.
      object->Release();
      return r;
    });
  }

 private:
  std::uint32_t clsid_;
};

}  // namespace
}  // namespace refengine

REFENGINE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid,
                                                   yra::IObjectFactory** out) {
  return refengine::Guard([&]() -> yra::result_t {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    // An unknown id is refused here, so the caller learns of it before a factory exists.
    if (clsid != zep_engine::loader::kClsidEngine && clsid != zep_engine::loader::kClsidVortel &&
        clsid != zep_engine::loader::kClsidUpdateLoader)
      return yra::kNotImplemented;
    *out = new refengine::Factory(clsid);
    return 0;
  });
}

REFENGINE_EXPORT yra::result_t setParentObject(yra::IObject* object, yra::IObject* parent) {
  return refengine::Guard([&]() -> yra::result_t {
    if (object == nullptr) return yra::kInvalidArgument;
    void* receiver = nullptr;
    if (object->QueryInterface(refengine::kIidParentReceiver, &receiver) != 0 || receiver == nullptr)
      return yra::kInvalidArgument;
    auto* slot = static_cast<refengine::IParentReceiver*>(receiver);
    slot->SetParent(parent);
    // Gives back the reference that QueryInterface added; the slot passes the call on to the
    // object it belongs to.
    slot->Release();
    return 0;
  });
}

// 0 means that nothing is in use, 1 that something is. The answer holds only for the moment of the
// call.
REFENGINE_EXPORT std::int32_t yraCanUnloadModule() { return refengine::gLive.load() == 0 ? 0 : 1; }
