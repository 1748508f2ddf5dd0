// Outside bytes the engine's services read: the log configuration file
// (through the storage library's XML parser) and the pid marker files of the
// backup folder. The first byte picks the reader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include <fuzz_support/heap_allocator.h>
#include <fuzz_support/temp_folder.h>
#include <storage/object_factory.h>
#include <yra/ref_ptr.h>
#include <yra/xml_parser.h>
#include <zepsdk/backup_controller.h>
#include <zepsdk/trace_settings_reader.h>

namespace {

using fuzz_support::HeapAllocator;

// Keeps every record and drops it, so the reader's lines are formatted.
class SinkTracer final : public yra::ITracer {
 public:
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    *out = static_cast<yra::ITracer*>(this);
    return 0;
  }
  yra::result_t AllocRecord(std::int32_t, char** buffer, std::size_t size) override {
    void* grown = std::realloc(*buffer, size);
    if (grown == nullptr) return yra::kOutOfMemory;
    *buffer = static_cast<char*>(grown);
    return 0;
  }
  yra::result_t SubmitRecord(char* buffer, std::size_t) override {
    std::free(buffer);
    return 0;
  }
};

class Locator final : public yra::IServiceLocator {
 public:
  Locator() {
    yra::ref_ptr<yra::IObjectFactory> factory;
    if (storage::GetStorageObjectFactory(this, 0x6332D8FDu, factory.put()) == 0)
      factory->CreateInstance(this, yra::kIidXmlParser, parser.put_void());
  }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t, void** out) override {
    if (iid == yra::kIidAllocator) return allocator.QueryInterface(iid, out);
    if (iid == yra::kIidTracer) return tracer.QueryInterface(iid, out);
    if (iid == yra::kIidXmlParser && parser) return parser->QueryInterface(iid, out);
    return yra::kNotFound;
  }
  HeapAllocator allocator;
  SinkTracer tracer;
  yra::ref_ptr<yra::IXmlParser> parser;
};

Locator& TheLocator() {
  static Locator* locator = new Locator;  // lives for the whole run
  return *locator;
}

const std::string& ConfigPath() {
  static const std::string path = (fuzz_support::TempFolder() / "zeplog.conf").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0) {
    std::uint16_t mode = 0;
    zepsdk::ParseMarkerMode(text, &mode);
    zepsdk::ParseHostId(text);
    return 0;
  }
  {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  zepsdk::TraceSettingsReader reader(u"/opt/program");
  try {
    reader.LoadFile(&TheLocator(), ConfigPath());
  } catch (const std::exception&) {
    // Every refusal of the file is an exception; only crashes count here.
  }
  reader.Dump(&TheLocator().tracer);
  ::unlink(ConfigPath().c_str());
  return 0;
}
