#include <zepsdk/checks/deterministic_ap.h>

#include <atomic>
#include <string_view>

#include <um/check_factory.h>
#include <yra/exception_catch.h>
#include <yra/file_io.h>
#include <yra/join_path.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/text.h>
#include <yra/trace_stream.h>
#include <yra/whole_file.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "engine_support.h"

namespace zepsdk {
namespace {

constexpr const char* kCheckSource = "antiphishing\\deterministic_ap_engine_impl";

// um::InputStreamI over a framework stream, holding one reference to it.
class IOInputStream final : public um::InputStreamI {
 public:
  explicit IOInputStream(yra::IIO* io) noexcept : io_(io) {}
  ~IOInputStream() override {
    if (io_ != nullptr) io_->Release();
  }
  IOInputStream(const IOInputStream&) = delete;
  IOInputStream& operator=(const IOInputStream&) = delete;

  std::int64_t Seek(std::uint64_t position) override {
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return -1;
    std::int64_t at = 0;
    return yra::Failed(io_->Seek(0, static_cast<std::int64_t>(position), &at)) ? -1 : at;
  }
  std::int64_t Size() override {
    std::int64_t size = 0;
    return yra::Failed(io_->GetSize(&size)) ? -1 : size;
  }
  std::int64_t Read(void* buffer, std::uint32_t count) override {
    std::uint32_t done = 0;
    return yra::Failed(io_->Read(buffer, count, &done)) ? -1 : static_cast<std::int64_t>(done);
  }

 private:
  yra::IIO* io_;
};

yra::result_t MapLoadCode(std::uint8_t code) {
  switch (code) {
    case 1: return yra::kNotSupported;
    case 2: return yra::kBasesCorrupted;
    case 3: return yra::kAccessDenied;
    default: return yra::kUnexpected;
  }
}

[[noreturn]] void Fail(int line, yra::result_t code, const std::string& text) {
  throw yra::CheckResultFailedException("deterministic_ap_engine_impl", line, text, code);
}

yra::string16_t Wide(const std::string& utf8) { return antiphishing::WidePath(utf8, "deterministic_ap_engine_impl"); }

std::string_view TrimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A base file must stay inside the core folder: one bare name.
bool IsBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

using antiphishing::TraceLine;

}  // namespace

namespace {
std::atomic<std::uint64_t> g_generations{0};
}  // namespace

DeterministicAP::DeterministicAP(yra::IServiceLocator* locator)
    : services_(locator), generation_(g_generations.fetch_add(1, std::memory_order_relaxed) + 1) {}

DeterministicAP::~DeterministicAP() = default;

void* DeterministicAP::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IDeterministicAP::kIid) return static_cast<IDeterministicAP*>(this);
  if (iid == IDeterministicAPConstructor::kIid) return static_cast<IDeterministicAPConstructor*>(this);
  return nullptr;
}

yra::result_t DeterministicAP::Construct(const char* const* basesFolder) {
  try {
    if (basesFolder == nullptr || *basesFolder == nullptr) Fail(__LINE__, yra::kInvalidArgument, "no bases folder");
    basesFolder_ = *basesFolder;
    Wide(basesFolder_);
    factory_ = um::easy::CreateDAPCheckFactory();
    LoadBases();
    return yra::kOk;
  } catch (...) {
    factory_.reset();
    return yra::TraceCurrentException(services_.tracer, "DeterministicAP construction failed: ");
  }
}

void DeterministicAP::LoadBases() {
  const std::string core = JoinPathUtf8(basesFolder_, "core");
  const std::string list = JoinPathUtf8(core, "mrx.set");

  // Without its list the engine runs with an empty database: that turns the
  // check off, so it is said where an operator will look.
  std::string lines;
  try {
    lines = qm_sdk::ReadWholeFileToString(Wide(list));
  } catch (const yra::Exception& e) {
    yra::TraceRecord record(services_.tracer, yra::kTraceWarning);
    if (record) {
      yra::TraceStream s(record);
      s << "DeterministicAP: cannot read the anti-phishing base list " << list << ": " << e
        << "; no anti-phishing bases are loaded";
      s.Commit();
    }
    lines.clear();
  }

  yra::ref_ptr<IPackedIOFactory> packed;
  const yra::result_t located = services_.locator->GetInterface(IPackedIOFactory::kIid, 0, packed.put_void());
  if (yra::Failed(located) || !packed)
    Fail(__LINE__, yra::Failed(located) ? located : yra::kUnexpected, "failed to locate BundleReader factory");

  std::string_view rest(lines);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view name = TrimAscii(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty()) continue;
    if (!IsBareName(name))
      Fail(__LINE__, yra::kBasesCorrupted,
           "anti-phishing base list " + list + " names '" + std::string(name) + "', which is not a file name");
    const std::string path = JoinPathUtf8(core, name);
    TraceLine(services_.tracer, yra::kTraceDebug, "DeterministicAP: loading ", path);

    yra::ref_ptr<yra::IIO> file;
    platform::OpenOptions options;
    options.share = platform::Share::kRead;
    yra::result_t r = yra::OpenFileIO(Wide(path), options, file.put());
    if (yra::Failed(r)) Fail(__LINE__, r, "failed to create I/O object over file " + path);
    yra::ref_ptr<yra::IIO> content;
    r = packed->Unpack(file.get(), content.put());
    if (yra::Failed(r) || !content) Fail(__LINE__, yra::Failed(r) ? r : yra::kUnexpected, "failed to unpack file " + path);
    const std::uint8_t code = factory_->Load(std::make_shared<IOInputStream>(content.detach()));
    if (code != 0) Fail(__LINE__, MapLoadCode(code), "failed to load AP base file " + path);
  }
  const std::uint8_t code = factory_->Compile();
  if (code != 0) throw yra::CheckResultFailedException("deterministic_ap_engine_impl", __LINE__, MapLoadCode(code));
}

yra::result_t DeterministicAP::Check(const char* url, bool* phishing) {
  if (url == nullptr || phishing == nullptr) {
    yra::TraceRecord record(services_.tracer, yra::kTraceError);
    if (record) {
      yra::TraceStream s(record);
      s << yra::CheckFailure{kCheckSource, 55, "url", "bool"} << std::int32_t{0};
      s.Commit();
    }
    return yra::kInvalidArgument;
  }
  if (!factory_) return yra::kNotInitialized;
  try {
    // Making a checker costs as much as a third of a check, so each thread
    // keeps one for the engine it last checked on. The generation tells
    // engines apart (an address could come back); a kept checker of a gone
    // engine is never used again, only destroyed, which reads nothing of the
    // database it pointed at.
    // The URL is copied into a string kept with the checker, whose storage
    // is reused, rather than into a new one per URL.
    thread_local struct {
      std::uint64_t generation = 0;
      std::shared_ptr<um::easy::URLCheckerI> checker;
      std::string url;
    } kept;
    if (kept.generation != generation_ || !kept.checker) {
      kept.checker.reset();
      kept.checker = factory_->CreateChecker();
      kept.generation = generation_;
    }
    kept.url.assign(url);
    const bool black = kept.checker->Check(kept.url)->verdict == um::easy::kVerdictBlack;
    // A rare huge URL pins nothing to the thread: the checker's buffers grow
    // with the URL it saw (several times its length), so after a URL above
    // this size the checker and the copy go, and the next URL makes a fresh
    // one. What a thread keeps between URLs is then bounded by the buffers of
    // URLs of at most this size.
    constexpr std::size_t kKeptUrlStorage = 64 * 1024;
    if (kept.url.size() > kKeptUrlStorage || kept.url.capacity() > kKeptUrlStorage) {
      kept.checker.reset();
      kept.generation = 0;
      std::string().swap(kept.url);
    }
    TraceLine(services_.tracer, yra::kTraceDebug, "DeterministicAP: URL ", url,
              black ? " is checked, result: 1" : " is checked, result: 0");
    *phishing = black;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t CreateDeterministicAP(yra::IServiceLocator* locator, const char* basesFolder,
                                    IDeterministicAP** out) noexcept {
  static constexpr antiphishing::MakeTexts kTexts{"deterministic_ap_engine_impl", "failed to create DeterministicAP engine",
                                                  "failed to get IDeterministicAPConstructor interface",
                                                  "failed to construct DeterministicAP engine"};
  const char* folder = basesFolder;
  return antiphishing::MakeEngine<DeterministicAP, IDeterministicAP, IDeterministicAPConstructor>(locator, &folder, out,
                                                                                                kTexts);
}

}  // namespace zepsdk
