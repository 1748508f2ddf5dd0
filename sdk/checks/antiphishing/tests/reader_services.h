// The services an anti-phishing engine finds in the in-process engine: the
// real services library with its tracer captured, and the packed-file reader
// module's factory published under its service id.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "services_env.h"

namespace zepsdk::testing {

class ReaderServicesTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    control->SetSink(&sink);
    control->SetLevel(1000);
    maker = std::make_unique<ServiceMaker>(root.Locator());
    maker->Load(kBundleReaderModule);
    PublishFactory();
  }
  void TearDown() override {
    Withdraw();
    maker.reset();
    ServicesTest::TearDown();
  }
  // A new factory (taking the reader's switches as they are now), published.
  void PublishFactory() {
    maker->CreatePackedIOFactory(maker->ModuleEntry(), factory.put_void());
    const std::uint32_t iid = IPackedIOFactory::kIid;
    maker->Register(&iid, &iid + 1, kPackedIOFactoryServiceId, factory.get());
    published = true;
  }
  void Withdraw() {
    if (published) maker->Unregister(kPackedIOFactoryServiceId);
    published = false;
    factory.reset();
  }
  // A trace line and what makes the engine write it once.
  struct LevelCase {
    std::int32_t level;
    std::function<void()> act;
    std::string line;
  };
  // Each line is written at its level and not below it.
  void ExpectLinesAtTheirLevels(const std::vector<LevelCase>& cases) {
    for (const LevelCase& c : cases) {
      SCOPED_TRACE(c.line);
      for (const std::int32_t level : {c.level - 1, c.level}) {
        control->SetLevel(level);
        const std::size_t before = Containing(c.line).size();
        c.act();
        EXPECT_EQ(Containing(c.line).size(), before + (level == c.level ? 1 : 0)) << "at level " << level;
      }
    }
  }
  // The captured trace lines that hold `needle`.
  std::vector<std::string> Containing(const std::string& needle) {
    std::vector<std::string> out;
    for (const std::string& l : sink.Lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  CaptureSink sink;
  std::unique_ptr<ServiceMaker> maker;
  yra::ref_ptr<IPackedIOFactory> factory;
  bool published = false;
};

}  // namespace zepsdk::testing
