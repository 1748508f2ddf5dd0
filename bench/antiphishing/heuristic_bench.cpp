// Heuristic anti-phishing checks of one message with 20 URLs and 5 parts,
// at 1 and 8 threads, with the phishscan stand-in:
//   HeuristicCheck   HeuristicAP::Check through its interface, as a scan
//                    calls it (a job, a stream per part, the text copied)
//   DirectJob        baseline: the stand-in's job driven directly with the
//                    same calls, streams made once and rewound
// The difference is the SDK's own part of a check.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <platform/dynlib.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/heuristic_ap.h>
#include <zepsdk/checks/memory_io.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "zep/bundle_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace zepsdk::phishscan;

// The array length includes the closing NUL, so both users of the rules take sizeof kRules - 1
// bytes. None of the three phrases occurs in the message that TheWorld builds, in its text, its
// URLs or its part names.
constexpr char kRules[] =
    "phishscan-rules 1\n"
    "text 1 confirm your banking password\n"
    "url 1 /secure-login/verify-account\n"
    "part-name 1 account-verification.html\n";

// A stream that lives on the stack and is rewound for every use.
class StackIO final : public zepsdk::MemoryIO {
 public:
  using MemoryIO::MemoryIO;
  // Both counters are constants because the lifetime belongs to the stack frame or unique_ptr that
  // holds the stream. A caller's Release never frees it, so whoever was handed the stream must be
  // done with it before the owner goes.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
};

struct World {
  std::string folder;
  RootServiceLocator root;
  std::unique_ptr<ServiceMaker> maker;
  yra::ref_ptr<zepsdk::IPackedIOFactory> factory;
  yra::ref_ptr<zepsdk::IHeuristicAP> engine;
  // The message.
  std::string text;
  std::vector<std::string> contents;
  // Holds bare pointers into text and contents, not copies of them. Neither may be changed or
  // resized once this is filled, and both benchmarks read it from several threads at once.
  zepsdk::MessageData data{};
  // The stand-in driven directly.
  platform::ModuleHandle module = nullptr;
  yra::ref_ptr<IPhishScanJobFactory> jobs;

  ~World() {
    jobs.reset();
    engine.reset();
    if (maker) maker->Unregister(zepsdk::kPackedIOFactoryServiceId);
    factory.reset();
    maker.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// The initializer of the function's static runs once: with eight threads starting together, one
// builds the world and the others wait for it. The benchmarks call this before their timed loops,
// so the setup is not measured.
World& TheWorld() {
  static World* w = [] {
    auto* w = new World;
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "heuristic-bench-XXXXXX").string();
    w->folder = ::mkdtemp(pattern.data());
    const fs::path core = fs::path(w->folder) / "core";
    fs::create_directories(core);
    // The address of this function names the module whose folder is wanted, so phishscan.so must
    // lie beside the program, whatever the current directory is.
    const std::string library = platform::ModuleFolderOf(reinterpret_cast<const void*>(&TheWorld)) + "/phishscan.so";
    fs::copy_file(library, core / "phishscan.so");
    const std::vector<std::uint8_t> packed =
        zep::bundle::Pack(std::vector<std::uint8_t>(kRules, kRules + sizeof kRules - 1), zep::bundle::Method::kZlib);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before CreateHeuristicAP is given the folder.
    std::ofstream(core / "mrx14.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));

    w->root.Load();
    w->maker = std::make_unique<ServiceMaker>(w->root.Locator());
    w->maker->Load(zepsdk::kBundleReaderModule);
    w->maker->CreatePackedIOFactory(w->maker->ModuleEntry(), w->factory.put_void());
    const std::uint32_t iid = zepsdk::IPackedIOFactory::kIid;
    // The two pointers bound a range of interface ids, here a range of one. The registration comes
    // before CreateHeuristicAP because that call gets only the locator and the folder, so a
    // service it needs must already be reachable there.
    w->maker->Register(&iid, &iid + 1, zepsdk::kPackedIOFactoryServiceId, w->factory.get());
    if (zepsdk::CreateHeuristicAP(w->root.Locator(), w->folder.c_str(), w->engine.put()) != 0) std::abort();

    // 2000 filler characters and 37 of the sentence make 2037. textEnd points just past the last
    // of them, at the NUL, which is not part of the text.
    w->text = std::string(2000, 'x') + " please review the attached statement";
    w->data.textBegin = w->text.data();
    w->data.textEnd = w->text.data() + w->text.size();
    for (int i = 0; i < 20; ++i)
      w->data.urls.push_back(yra::string8_t(("http://host" + std::to_string(i) + ".example/path/page.html").c_str()));
    // One kind for each way a part can go in DirectJob: 2 is added as an attachment, 6 as
    // embedded, 3 and 4 as named parts, and 0 is not added at all. Of five parts, four reach the
    // job.
    const std::int32_t kinds[5] = {2, 6, 3, 4, 0};
    for (int i = 0; i < 5; ++i) w->contents.emplace_back(4096, static_cast<char>('a' + i));
    // Pointers are taken in a second loop, when contents has its final size, so no later growth of
    // the vector can move a string that a part refers to.
    for (int i = 0; i < 5; ++i) {
      zepsdk::MessagePart p{};
      p.contentBegin = reinterpret_cast<const std::uint8_t*>(w->contents[i].data());
      p.contentEnd = p.contentBegin + w->contents[i].size();
      p.kind = kinds[i];
      // The part at index 2 has kind 3, so its empty name goes through the named-part branch of
      // DirectJob, which passes a single space instead.
      p.first.assign_cstr(i == 2 ? "" : "part.bin");
      p.second.assign_cstr("application/octet-stream");
      w->data.parts.push_back(p);
    }

    // The same library loaded apart, for the direct baseline.
    w->module = platform::LoadModule((core / "phishscan.so").string(), nullptr);
    yra::ref_ptr<IPhishScanLoader> loader;
    if (yra::CreateObjectFromModule(w->module, w->root.Locator(), IPhishScanLoader::kIid, kLoaderClassId,
                                    loader.put_void()) != 0)
      std::abort();
    StackIO content(reinterpret_cast<const std::uint8_t*>(kRules),
                             reinterpret_cast<const std::uint8_t*>(kRules) + sizeof kRules - 1);
    yra::ref_ptr<yra::IObject> engine;
    if (loader->CreateEngine(&content, engine.put()) != 0) std::abort();
    w->jobs = yra::ref_ptr<IPhishScanJobFactory>::adopt(
        yra::QueryInterfaceCast<IPhishScanJobFactory>(engine.get(), __LINE__));
    return w;
  }();
  return *w;
}

void HeuristicCheck(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    bool phishing = false;
    if (w.engine->Check(&w.data, &phishing) != 0) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(phishing);
  }
  state.SetItemsProcessed(state.iterations());
}

void DirectJob(benchmark::State& state) {
  World& w = TheWorld();
  // Each thread makes its own streams because a stream carries a read position. The job factory
  // and the message are shared by the threads.
  std::vector<std::unique_ptr<StackIO>> streams;
  for (const zepsdk::MessagePart& p : w.data.parts) streams.push_back(std::make_unique<StackIO>(p.contentBegin, p.contentEnd));
  const std::uint32_t one = 1;
  for (auto _ : state) {
    yra::ref_ptr<IPhishScanJob> job;
    w.jobs->CreateJob(&one, job.put());
    job->AddHeaderText("");
    job->SetBody(w.text.c_str());
    for (const yra::string8_t& u : w.data.urls) {
      std::uint8_t unread = 0;
      job->AddUrl(u.data(), &unread);
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // The job of the previous iteration may have left the position anywhere. Without the rewind,
      // later iterations could read less than the first and look faster.
      streams[i]->Seek(0, 0, nullptr);
      const zepsdk::MessagePart& p = w.data.parts.begin()[i];
      if (p.kind == 2) job->AddAttachment(streams[i].get());
      else if (p.kind == 6) job->AddEmbedded(streams[i].get());
      else if (p.kind != 0) job->AddPart(p.first.empty() ? " " : p.first.data(), p.second.data(), streams[i].get());
    }
    std::uint8_t verdict[2] = {};
    job->GetVerdict(verdict);
    VerdictDetails details;
    job->GetDetails(&details);
    benchmark::DoNotOptimize(verdict[0]);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Real time makes the rate at 8 threads a rate per elapsed second, not per second of processor
// time, so waiting on locks counts too.
BENCHMARK(HeuristicCheck)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DirectJob)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
