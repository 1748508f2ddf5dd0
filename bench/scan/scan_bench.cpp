// Messages per second through ZEP_ScanMessage (result read and destroyed)
// against AntispamEngine::CheckMessage of the same engine called directly on
// a ScanData built once, from 1 and 8 threads, for messages of 10 KB and
// 1 MB; with the default log settings (log:0, no log configuration: nothing
// is written), with level 700 written to a plain log file (log:1), and with
// the demo's zeplog.conf (log:2: level inf to a file of at most 16 MB, old
// logs removed), the baseline of the last two being log:0.
//
// - ScanExport/size/log: what a mail server does per message it has already
//   prepared: scan, read rating, method and headers, destroy the result.
// - DirectCheck/size/log: the anti-spam engine holder of the same in-process
//   engine, with the engine's settings, on content and MD5 made once; the
//   difference is what the exported path adds.
// - PrepareScanDestroy/size/log: the whole life of a message through the
//   exports (prepare with its envelope, scan, result, destroy).
//
// Run from the build's bin folder (the modules are found beside the program).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <zepsdk.h>
#include <zepsdk/antispam/antispam_engine.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/inproc_engine.h>
#include <zepsdk/scan_exports.h>

namespace {

namespace fs = std::filesystem;
using namespace zepsdk;

enum LogMode { kDefaultLog = 0, kLevel700ToFile = 1, kDemoLog = 2 };

constexpr char kHeaders[] =
    "Return-Path: <alice@example.org>\r\n"
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: minutes of Tuesday's meeting\r\n"
    "Date: Tue, 14 Nov 2023 10:00:00 +0000\r\n"
    "Message-ID: <minutes-1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "The minutes are also on the wiki: https://wiki.example.org/minutes/tuesday\r\n";

// A clean message of `size` bytes: headers, one link, then plain lines.
std::string MakeMessage(std::size_t size) {
  std::string text = kHeaders;
  for (int n = 0; text.size() < size; ++n)
    text += "Item " + std::to_string(n) + ": the figures of the quarter were read and noted by everyone.\r\n";
  text.resize(size);
  return text;
}

struct Envelope {
  std::uint8_t address[4] = {192, 0, 2, 25};
  const char* helo = "mail.example.org";
  const char* from = "<alice@example.org>";
  const char* to = "<bob@example.net>";
};

// One engine in in-process mode on a fresh folder, made again when the log
// mode changes; messages prepared once per size.
class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "zep_scan_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~World() {
    Close();
    fs::remove_all(dir_);
  }

  void Use(LogMode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    if (engine_ != 0 && mode_ == mode) return;
    Close();
    const fs::path working = dir_ / "work";
    const fs::path updates = dir_ / "upd";
    fs::remove_all(working);
    fs::create_directories(updates);
    fs::copy(fs::path(INPROC_TESTDATA) / "bases", working, fs::copy_options::recursive);
    const fs::path conf = dir_ / "zeplog.conf";
    fs::remove(conf);
    if (mode != kDefaultLog) {
      fs::remove_all(dir_ / "logs");
      fs::create_directories(dir_ / "logs");
      const bool demo = mode == kDemoLog;
      std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<LOGGING>\n  <Dir>" << (dir_ / "logs").string()
                          << "</Dir>\n  <Level>inf</Level>\n  <SizeLimit>" << (demo ? 16 : 0)
                          << "</SizeLimit>\n  <CleanOld>" << (demo ? "yes" : "no") << "</CleanOld>\n"
                          << "  <WriteToSyslog>" << (demo ? "no" : "false") << "</WriteToSyslog>\n</LOGGING>\n";
    }
    // The configuration file beside the benchmark, as the library finds it
    // beside its host program; missing, the defaults hold.
    NewEngineOptions().logConfigPath = conf.string();
    if (ZEP_CreateEngine(&engine_, ZEP_API_VERSION, working.c_str(), updates.c_str()) != ZEP_S_OK ||
        ZEP_DisableOption(engine_, ZEP_OPTION_CLOUD) != ZEP_S_OK ||
        ZEP_DisableOption(engine_, ZEP_OPTION_IP_REPUTATION) != ZEP_S_OK ||
        ZEP_DisableOption(engine_, ZEP_OPTION_ANTI_PHISHING) != ZEP_S_OK ||
        ZEP_InitializeInprocMode(engine_) != ZEP_S_OK)
      std::abort();
    mode_ = mode;
  }

  std::uint64_t Engine() const { return engine_; }

  // A message handle of `size` bytes with its envelope, made once.
  std::uint64_t Message(std::size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t& handle = messages_[size];
    if (handle == 0) handle = Prepare(Text(size));
    return handle;
  }

  // The same message as one ScanData, made once.
  const ScanData& Data(std::size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_ptr<ScanData>& data = data_[size];
    if (!data) {
      data = std::make_unique<ScanData>();
      data->content = Text(size);
      data->md5 = ContentMD5Hex(data->content);
      const Envelope e;
      data->envelope.senderAddress = IpAddress{0xC0000219u, 0, IpAddress::kV4};
      data->envelope.heloName = e.helo;
      data->envelope.mailFrom = e.from;
      data->envelope.recipients.push_back(e.to);
    }
    return *data;
  }

  const std::string& Text(std::size_t size) {
    std::string& text = texts_[size];
    if (text.empty()) text = MakeMessage(size);
    return text;
  }

  AntispamEngine& Holder() {
    zepsdk::Engine* engine = Engines().Lookup(engine_);
    return *InprocEngineOf(*engine).GetAntispamEngine();
  }
  const EngineSettings& Settings() { return Engines().Lookup(engine_)->Settings(); }

  static std::uint64_t Prepare(const std::string& text) {
    std::uint64_t handle = 0;
    const Envelope e;
    if (ZEP_PrepareMessage(&handle, text.data(), text.size()) != ZEP_S_OK ||
        ZEP_MessageSetIp4Address(handle, e.address) != ZEP_S_OK ||
        ZEP_MessageSetHeloName(handle, e.helo) != ZEP_S_OK || ZEP_MessageSetMailFrom(handle, e.from) != ZEP_S_OK ||
        ZEP_MessageAddRecipient(handle, e.to) != ZEP_S_OK)
      std::abort();
    return handle;
  }

 private:
  void Close() {
    for (auto& entry : messages_) ZEP_DestroyMessage(entry.second);
    messages_.clear();
    if (engine_ != 0) ZEP_DestroyEngine(engine_);
    engine_ = 0;
  }

  fs::path dir_;
  std::mutex lock_;
  LogMode mode_ = kDefaultLog;
  std::uint64_t engine_ = 0;
  std::map<std::size_t, std::uint64_t> messages_;
  std::map<std::size_t, std::unique_ptr<ScanData>> data_;
  std::map<std::size_t, std::string> texts_;
};

// Made on first use and gone before main returns: engine libraries must be
// given back while the main thread's thread-local state still exists.
std::unique_ptr<World> gWorld;
World& TheWorld() {
  static std::once_flag once;
  std::call_once(once, [] { gWorld = std::make_unique<World>(); });
  return *gWorld;
}

// Scans the message and reads and frees its result as a mail server does.
bool ScanAndRead(std::uint64_t engine, std::uint64_t message) {
  std::uint64_t result = 0;
  const std::int32_t status = ZEP_ScanMessage(engine, message, &result);
  std::uint64_t count = 0;
  const bool read = ZEP_GetResultRating(result) != 0xFFFFFFFFu && ZEP_GetResultMethod(result) != nullptr &&
                    ZEP_GetResultServiceHeaders(result, &count) != nullptr;
  return ZEP_DestroyCheckResult(result) == ZEP_S_OK && read && status == ZEP_CHECK_STATUS_NOT_SPAM;
}

void BM_ScanExport(benchmark::State& state) {
  World& w = TheWorld();
  w.Use(static_cast<LogMode>(state.range(1)));
  const std::uint64_t engine = w.Engine();
  const std::uint64_t message = w.Message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!ScanAndRead(engine, message)) state.SkipWithError("scan");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_DirectCheck(benchmark::State& state) {
  World& w = TheWorld();
  w.Use(static_cast<LogMode>(state.range(1)));
  const ScanData& data = w.Data(static_cast<std::size_t>(state.range(0)));
  AntispamEngine& holder = w.Holder();
  const EngineSettings& settings = w.Settings();
  for (auto _ : state) {
    zep_engine::MessageData messageData{};
    CheckResult result(0);
    bool hold = false;
    holder.CheckMessage(settings, data, messageData, result, hold);
    if (result.status != kStatusNotSpam) state.SkipWithError("check");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PrepareScanDestroy(benchmark::State& state) {
  World& w = TheWorld();
  w.Use(static_cast<LogMode>(state.range(1)));
  const std::uint64_t engine = w.Engine();
  const std::string& text = w.Text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::uint64_t message = World::Prepare(text);
    if (!ScanAndRead(engine, message)) state.SkipWithError("scan");
    ZEP_DestroyMessage(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Registered by log mode first, so the engine is made once per mode.
void Register() {
  for (int log : {kDefaultLog, kLevel700ToFile, kDemoLog}) {
    for (auto* b : {benchmark::RegisterBenchmark("BM_DirectCheck", BM_DirectCheck),
                    benchmark::RegisterBenchmark("BM_ScanExport", BM_ScanExport),
                    benchmark::RegisterBenchmark("BM_PrepareScanDestroy", BM_PrepareScanDestroy)}) {
      for (std::int64_t size : {10 * 1024, 1024 * 1024}) b->Args({size, log});
      b->ArgNames({"bytes", "log"})->Threads(1)->Threads(8)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gWorld.reset();
  return 0;
}
