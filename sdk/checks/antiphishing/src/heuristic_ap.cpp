/*
 * Judges a whole message with an outside heuristic library. Construct runs Load, which unpacks the
 * library's content file, loads the module from a file it already holds open, and gets from it an
 * engine and that engine's job factory. Check makes a new job for the message, feeds it the body,
 * URLs and parts, and folds the verdict and its details into one bool. Inside, failures travel as
 * exceptions; Construct and Check turn them into result codes. Unload gives back what Load took,
 * after a failed construction and on destruction alike.
 */
#include <zepsdk/checks/heuristic_ap.h>

#include <limits>
#include <string_view>
#include <vector>

#include <platform/dynlib.h>
#include <platform/errors.h>
#include <platform/file.h>
#include <platform/folder.h>
#include <yra/exception_catch.h>
#include <yra/file_error.h>
#include <yra/file_io.h>
#include <yra/join_path.h>
#include <yra/md5.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/text.h>
#include <yra/trace_stream.h>
#include <zepsdk/checks/memory_io.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "engine_support.h"

namespace zepsdk {
namespace {

constexpr const char* kSource = "heuristic_ap_engine_impl";

// The line is a parameter because some callers pass a fixed number instead of __LINE__: the
// position they report then stays the same when this file is edited.
[[noreturn]] void Fail(int line, yra::result_t code, const std::string& text) {
  throw yra::CheckResultFailedException(kSource, line, text, code);
}

// For steps whose failure needs no text of its own. Check wraps its job calls in it, so the first
// refusal ends the check with that call's code.
void Require(yra::result_t r, int line) {
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, line, r);
}

yra::string16_t Wide(const std::string& utf8) { return antiphishing::WidePath(utf8, kSource); }

using antiphishing::TraceLine;

// Fails in two ways: a path that is not UTF-8 throws from Wide, while a failed open comes back in
// *code, so that the caller can add its own text.
yra::ref_ptr<yra::IIO> OpenForReading(const std::string& path, yra::result_t* code) {
  yra::ref_ptr<yra::IIO> file;
  platform::OpenOptions options;
  options.share = platform::Share::kRead;
  *code = yra::OpenFileIO(Wide(path), options, file.put());
  return file;
}

}  // namespace

HeuristicAP::HeuristicAP(yra::IServiceLocator* locator) : services_(locator) {}

HeuristicAP::~HeuristicAP() { Unload(); }

// The order matters: jobs_ and engine_ are objects whose code lives in the module, so both are
// released before it is freed, and the file it was loaded from is closed last. Each pointer is
// cleared, so the destructor's call after a failed Construct finds nothing left to release.
void HeuristicAP::Unload() noexcept {
  if (jobs_ != nullptr) jobs_->Release();
  jobs_ = nullptr;
  if (engine_ != nullptr) engine_->Release();
  engine_ = nullptr;
  if (module_ != nullptr) platform::FreeModule(module_);  // a failure is of no use to anyone here
  module_ = nullptr;
  libraryFile_ = platform::File();
}

// Each cast picks the base whose operations the caller will use. A bare `this` turned into void*
// could point at the wrong one of the two bases.
void* HeuristicAP::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IHeuristicAP::kIid) return static_cast<IHeuristicAP*>(this);
  if (iid == IHeuristicAPConstructor::kIid) return static_cast<IHeuristicAPConstructor*>(this);
  return nullptr;
}

yra::result_t HeuristicAP::Construct(const char* basesFolder) {
  try {
    if (basesFolder == nullptr) Fail(__LINE__, yra::kInvalidArgument, "no bases folder");
    Load(basesFolder);
    return yra::kOk;
  } catch (...) {
    // Load may have stopped half way, with the file open or the module loaded but no engine made;
    // Unload copes with any such state because it tests each pointer.
    Unload();
    return yra::TraceCurrentException(services_.tracer, "HeuristicAP construction failed: ");
  }
}

// Serves the trace only: a framework exception is caught here and becomes an error line, so an
// unreadable library does not fail at this step. Load judges the open result itself afterwards. A
// null file means the open failed; openError then says why and size is not used.
void HeuristicAP::TraceDigest(const std::string& library, platform::File* file, platform::Error openError,
                              std::uint64_t size) {
  try {
    if (file == nullptr)
      Fail(96, yra::ResultFromFileError(openError), "failed to read PhishScan engine module: " + library);
    if (size > std::numeric_limits<std::size_t>::max() / 2) Fail(98, yra::kInvalidSize, "failed to get PhishScan file size");
    // Not a framework exception: running out of memory fails the construction.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // A read may give less than asked, so it goes on from where it stopped: for 10 bytes, reads of
    // 6 and 4 move got to 6 and then 10. Zero bytes mean the end came early, as when the file
    // shrank after its size was taken; the test after the loop reports that.
    while (got < bytes.size()) {
      std::size_t done = 0;
      const platform::Error e = file->Read(bytes.data() + got, bytes.size() - got, &done);
      if (e != 0) Fail(102, yra::ResultFromFileError(e), "failed to read PhishScan content");
      if (done == 0) break;
      got += done;
    }
    if (got < bytes.size()) throw yra::CheckFailedException(kSource, 104, "read less than expected");
    yra::TraceRecord record(services_.tracer, yra::kTraceInfo);
    if (record) {
      yra::TraceStream s(record);
      // The digest is computed only when the tracer keeps info lines, but the file is read in full
      // either way.
      s << "Loading PhishScan engine " << library << " [" << yra::Md5Hex(bytes.data(), bytes.size()) << "]";
      s.Commit();
    }
  } catch (const yra::Exception& e) {
    yra::TraceRecord record(services_.tracer, yra::kTraceError);
    if (record) {
      yra::TraceStream s(record);
      s << "Failed to get MD5 digest of PhishScan engine: " << e.GetDescription();
      s.Commit();
    }
  }
}

void HeuristicAP::Load(const std::string& basesFolder) {
  // The result is dropped on purpose: the call is there to throw on a folder that is not UTF-8
  // before any file or service is touched.
  Wide(basesFolder);
  const std::string core = JoinPathUtf8(basesFolder, "core");

  yra::ref_ptr<IPackedIOFactory> packed;
  const yra::result_t located = services_.locator->GetInterface(IPackedIOFactory::kIid, 0, packed.put_void());
  // A success code with no object is treated as a failure too, here and for the unpacked content,
  // the loader and the engine below.
  if (yra::Failed(located) || !packed)
    Fail(42, yra::Failed(located) ? located : yra::kUnexpected, "failed to locate BundleReader factory");

  const std::string contentPath = JoinPathUtf8(core, phishscan::kContentFile);
  yra::result_t r = yra::kOk;
  yra::ref_ptr<yra::IIO> file = OpenForReading(contentPath, &r);
  if (yra::Failed(r)) Fail(50, r, "failed to open file: " + contentPath);
  yra::ref_ptr<yra::IIO> content;
  r = packed->Unpack(file.get(), content.put());
  if (yra::Failed(r) || !content) Fail(51, yra::Failed(r) ? r : yra::kUnexpected, "failed to unpack file: " + contentPath);

  // Only the file the update installed in the core folder is loaded: opened
  // there by name, never through a link, only a regular file, and loaded from
  // that very open file, so nothing swapped in between (and no bare name, no
  // search path, no current folder) can lead elsewhere. The file stays open
  // while the library is loaded: its descriptor's name is then unique, so an
  // update that replaces the file loads the new library instead of being
  // handed the old one that is loaded under the same path.
  const std::string libraryFile = platform::ModuleFileName(phishscan::kLibraryName);
  const std::string library = JoinPathUtf8(core, libraryFile);
  platform::Folder folder;
  platform::FileStatus status;
  platform::Error opened = platform::Folder::Open(core, &folder, /*follow_last=*/true);
  if (opened == 0) opened = folder.OpenRegular(libraryFile, &libraryFile_, &status);
  // Called before the open result is judged, because the real open error is told only in this
  // trace line; the exception below carries "module not found" whatever the cause was.
  TraceDigest(library, opened == 0 ? &libraryFile_ : nullptr, opened, status.size);
  const std::string load_failure = "failed to load PhishScan engine '" + library + "'";
  if (opened != 0) Fail(56, yra::ResultFromWin32Error(platform::kErrorModNotFound), load_failure);
  module_ = platform::LoadModule("/proc/self/fd/" + std::to_string(libraryFile_.Descriptor()), yra::ThisModuleAnchor());
  if (module_ == nullptr) Fail(56, yra::ResultFromWin32Error(platform::GetLastError()), load_failure);

  yra::ref_ptr<phishscan::IPhishScanLoader> loader;
  r = yra::CreateObjectFromModule(module_, services_.locator, phishscan::IPhishScanLoader::kIid,
                                  phishscan::kLoaderClassId, loader.put_void());
  if (yra::Failed(r) || !loader) Fail(61, yra::Failed(r) ? r : yra::kUnexpected, "failed to create PhishScan loader");
  // content is a local reference and goes when Load returns. That is enough because the library
  // reads a stream during the call only.
  r = loader->CreateEngine(content.get(), &engine_);
  if (yra::Failed(r) || engine_ == nullptr) {
    // Whatever a failing call left in the pointer is not ours to release, so it is cleared before
    // Unload can see it.
    engine_ = nullptr;
    Fail(62, yra::Failed(r) ? r : yra::kUnexpected, "PhishScan loader refused its content");
  }
  // jobs_ holds a reference of its own beside engine_, which is why Unload releases both.
  jobs_ = yra::QueryInterfaceCast<phishscan::IPhishScanJobFactory>(engine_, __LINE__);
}

// The job belongs to this call alone, and *phishing is written only on success, so after an error
// code the caller's value is unchanged.
yra::result_t HeuristicAP::Check(const MessageData* data, bool* phishing) {
  if (data == nullptr || phishing == nullptr) return yra::kInvalidArgument;
  if (jobs_ == nullptr) return yra::kNotInitialized;
  try {
    yra::ref_ptr<phishscan::IPhishScanJob> job;
    const std::uint32_t kind = 1;
    Require(jobs_->CreateJob(&kind, job.put()), __LINE__);
    if (!job) Require(yra::kUnexpected, __LINE__);
    Require(job->AddHeaderText(""), __LINE__);
    // Copied into a string because SetBody needs a terminating NUL; a NUL inside the text would
    // end it early for the library.
    const std::string text(MessageText(*data));
    Require(job->SetBody(text.c_str()), __LINE__);
    // A tracer that does not keep debug lines says so at the first URL; the
    // rest of the message's URLs do not ask again.
    bool traceUrls = true;
    for (const yra::string8_t& url : data->urls) {
      std::uint8_t unread = 0;
      Require(job->AddUrl(url.data(), &unread), __LINE__);
      if (!traceUrls) continue;
      yra::TraceRecord record(services_.tracer, yra::kTraceDebug);
      traceUrls = static_cast<bool>(record);
      if (!traceUrls) continue;
      yra::TraceStream s(record);
      s << "HeuristicAP: URL '" << url.view() << "' is added for heuristic phishing check";
      s.Commit();
    }
    for (const MessagePart& part : data->parts) {
      // The new object's first reference is adopted, not added to, so the stream goes at the end
      // of each round of the loop.
      yra::ref_ptr<yra::IIO> stream =
          yra::ref_ptr<yra::IIO>::adopt(yra::SimpleObjectFactory::New<MemoryIO>(part.contentBegin, part.contentEnd));
      switch (part.kind) {
        // Parts of kind 0 are not shown to the library at all.
        case 0:
          break;
        case 2:
          Require(job->AddAttachment(stream.get()), __LINE__);
          break;
        case 6:
          Require(job->AddEmbedded(stream.get()), __LINE__);
          break;
        default:
          // The library gets placeholders instead of empty texts: " " for the first and "unknown"
          // for the second.
          Require(job->AddPart(part.first.empty() ? " " : part.first.data(),
                             part.second.empty() ? "unknown" : part.second.data(), stream.get()),
                __LINE__);
          break;
      }
    }
    // GetVerdict writes two bytes, so a single byte here would be overrun; only the first is the
    // verdict.
    std::uint8_t verdict[2] = {0, 0};
    Require(job->GetVerdict(verdict), __LINE__);
    phishscan::VerdictDetails details;
    Require(job->GetDetails(&details), __LINE__);
    // Silence wins over the verdict: a first byte of 1 with silent 1 gives false, and with silent
    // 0 gives true. The line is traced for a silent result even if the verdict byte was 0.
    if (details.silent != 0) TraceLine(services_.tracer, yra::kTraceInfo, "HeuristicAP: verdict is ignored as silent");
    *phishing = verdict[0] != 0 && details.silent == 0;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t CreateHeuristicAP(yra::IServiceLocator* locator, const char* basesFolder, IHeuristicAP** out) noexcept {
  static constexpr antiphishing::MakeTexts kTexts{kSource, "failed to create HeuristicAP engine",
                                                  "failed to get IHeuristicAPConstructor interface",
                                                  "failed to construct HeuristicAP engine"};
  return antiphishing::MakeEngine<HeuristicAP, IHeuristicAP, IHeuristicAPConstructor>(locator, basesFolder, out, kTexts);
}

}  // namespace zepsdk
