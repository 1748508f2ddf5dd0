// The contracts' own pieces: the cloud status object, the refusal of a check
// whose component is missing, and the message text of the message data.
#include <gtest/gtest.h>

#include <string>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/checks/check_makers.h>
#include <zepsdk/checks/message_data.h>
#include <zepsdk/checks/nbx_status.h>

#include "capture_tracer.h"
#include "fake_locator.h"

namespace zepsdk {
namespace {

using testing::CaptureTracer;
using testing::FakeLocator;

TEST(NbxStatusTest, KeepsTheFlagTracesItAndAnswersOnlyItsInterfaces) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    CaptureTracer tracer;
    FakeLocator locator(&tracer);
    {
      yra::ref_ptr<NbxStatus> status = NbxStatus::Make(&locator, enabled);
      EXPECT_EQ(status->IsEnabled(), enabled);
      EXPECT_EQ(status->IsDisabled(), !enabled);

      INbxStatus* seen = nullptr;
      ASSERT_EQ(status->QueryInterface(INbxStatus::kIid, reinterpret_cast<void**>(&seen)), 0);
      EXPECT_EQ(seen->IsDisabled(), !enabled);
      seen->Release();
      void* other = &tracer;
      EXPECT_EQ(status->QueryInterface(0x12345678u, &other), yra::kInterfaceNotSupported);
      EXPECT_EQ(other, nullptr);
      // The object keeps the locator while it lives.
      EXPECT_EQ(locator.Refs(), 2u);
    }
    EXPECT_EQ(locator.Refs(), 1u);
    const auto records = tracer.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 700);
    EXPECT_EQ(records[0].second, enabled ? "Nbx is ENABLED" : "Nbx is DISABLED");
  }
}

TEST(NbxStatusTest, WorksWithoutALocator) {
  yra::ref_ptr<NbxStatus> status = NbxStatus::Make(nullptr, true);
  EXPECT_TRUE(status->IsEnabled());
}

TEST(CheckMakersTest, AMissingMakerIsRefusedAsNotSupportedNamingTheOption) {
  const yra::ResultCodeException e = MissingCheckMaker("CLOUD", "the cloud URL-reputation engine");
  EXPECT_EQ(e.GetResult(), yra::kNotSupported);
  EXPECT_EQ(qm_sdk::ToUtf8(e.Message()),
            "option CLOUD is on, but the cloud URL-reputation engine is not part of this library");
  // Nothing is installed until the library names its components.
  EXPECT_FALSE(InstalledCheckMakers().nbxEngine);
}

TEST(MessageDataTest, TheTextRangeReadsAsAView) {
  MessageData data{};
  EXPECT_EQ(MessageText(data), "");
  const std::string text = "Subject: hi\r\n\r\nbody";
  data.textBegin = text.data();
  data.textEnd = text.data() + text.size();
  EXPECT_EQ(MessageText(data), text);
  data.textEnd = text.data() - 1;  // a range the wrong way round reads as empty
  EXPECT_EQ(MessageText(data), "");
}

}  // namespace
}  // namespace zepsdk
