// zep-demo: scans message files through the anti-spam engine the way the
// library does (the loader module loading the engine from the working
// folder's bases, the update folder's "core" compiled when its date differs)
// and prints each message's verdict and the header lines the check produced.
//
//   zep-demo --update DIR --work DIR [--] MESSAGE...
//
// Exit codes: 0 every message scanned; 1 the engine could not start or at
// least one message could not be scanned (the others still are); 2 usage.
// Every error is one line on standard error.
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/to_string.h>
#include <zepsdk/antispam/antispam_engine.h>
#include <zepsdk/check_result.h>
#include <zepsdk/engine_settings.h>
#include <zepsdk/file_message.h>

#include "demo_args.h"
#include "scan_report.h"

namespace {

constexpr char kProgram[] = "zep-demo";

// One line: line breaks inside a system text become spaces.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The text of whatever a step raised.
std::string Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const yra::Exception& e) {
    try {
      return OneLine(qm_sdk::ToUtf8(e.GetDescription()));
    } catch (...) {
      return e.what();
    }
  } catch (const std::exception& e) {
    return OneLine(e.what());
  } catch (...) {
    return "unknown failure";
  }
}

void Fail(const std::string& what) { std::cerr << kProgram << ": " << what << std::endl; }

// The services library's root locator, stopped before it is released.
class Services {
 public:
  void Load() { root_.Load(); }
  ~Services() {
    if (root_.Locator() != nullptr) {
      yra::ref_ptr<yra::IServiceLocatorControl> control;
      if (root_.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()) == 0)
        control->Stop();
    }
    root_.Release();
  }
  yra::IServiceLocator* Locator() const noexcept { return root_.Locator(); }

 private:
  RootServiceLocator root_;
};

std::string UtcText(zepsdk::FileTime time) {
  if (time == zepsdk::kUnknownTime) return "unknown";
  const std::time_t seconds = static_cast<std::time_t>(time / 10000000ull) - 11644473600ll;
  std::tm tm{};
  if (gmtime_r(&seconds, &tm) == nullptr) return "unknown";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return std::string(text, n);
}

// Scans one message file; false (reported) when it could not be scanned.
bool ScanOne(zepsdk::AntispamEngine& engine, const zepsdk::EngineSettings& settings, const std::string& path) {
  std::error_code ec;
  const std::string transcript = zepdemo::TranscriptPathFor(path);
  const bool withTranscript = transcript != path && std::filesystem::is_regular_file(transcript, ec);
  try {
    // A folder opens like a file but reads as nothing sensible.
    if (std::filesystem::is_directory(path, ec)) {
      Fail(path + ": is a folder, not a message file");
      return false;
    }
    zepsdk::FileMessage message(path, withTranscript ? transcript.c_str() : nullptr);
    zepsdk::ScanData data;
    message.GetScanData(data, nullptr);
    zepsdk::CheckResult result(0);
    zep_engine::MessageData messageData{};
    bool hold = false;
    engine.CheckMessage(settings, data, messageData, result, hold);
    zepdemo::ScanReport report;
    report.path = path;
    if (withTranscript) report.transcriptPath = transcript;
    report.data = &data;
    report.result = &result;
    report.messageData = &messageData;
    report.hold = hold;
    zepdemo::WriteScanReport(std::cout, report);
    std::cout << std::endl;
    return true;
  } catch (...) {
    Fail(path + ": " + Describe(std::current_exception()));
    return false;
  }
}

int Run(const zepdemo::DemoArgs& args) {
  std::error_code ec;
  if (!std::filesystem::is_directory(args.updateFolder, ec)) {
    Fail("update folder '" + args.updateFolder + "' is not a folder");
    return 1;
  }
  if (std::filesystem::exists(args.workingFolder, ec) && !std::filesystem::is_directory(args.workingFolder, ec)) {
    Fail("working folder '" + args.workingFolder + "' is not a folder");
    return 1;
  }

  Services services;
  try {
    services.Load();
  } catch (...) {
    Fail("cannot load the services library: " + Describe(std::current_exception()));
    return 1;
  }

  std::unique_ptr<zepsdk::AntispamEngine> engine;
  try {
    engine = std::make_unique<zepsdk::AntispamEngine>(services.Locator(), args.workingFolder, args.updateFolder,
                                                      /*vanto=*/false);
  } catch (...) {
    Fail("cannot start the anti-spam engine: " + Describe(std::current_exception()));
    return 1;
  }
  try {
    std::cout << "anti-spam engine ready: database of " << UtcText(engine->CurrentInstance()->GetDatabaseDate())
              << "\n\n";
  } catch (...) {
    Fail("cannot read the engine's database date: " + Describe(std::current_exception()));
    return 1;
  }

  // The library's default scan settings: every default option on, empty
  // white and black lists, the default time-out.
  const zepsdk::EngineSettings settings;
  int failed = 0;
  for (const std::string& path : args.messages)
    if (!ScanOne(*engine, settings, path)) ++failed;
  std::cout << "scanned " << args.messages.size() - failed << " of " << args.messages.size() << " message(s)"
            << std::endl;
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zepdemo::DemoArgs args;
  std::string error;
  if (!zepdemo::ParseDemoArgs(argc, argv, args, error)) {
    Fail(error + " (try --help)");
    return 2;
  }
  if (args.help) {
    std::cout << zepdemo::UsageText();
    return 0;
  }
  try {
    return Run(args);
  } catch (...) {
    Fail(Describe(std::current_exception()));
    return 1;
  }
}
