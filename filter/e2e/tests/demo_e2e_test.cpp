// What ./scripts/demo shows: the samples sent through ZEP_x64 by
// zep-mailserver, each with its score and the header lines of its reply.
#include <cstdio>
#include <filesystem>

#include "e2e_fixture.h"

namespace zepfilter::e2e {
namespace {

TEST_F(FilterRun, SamplesThroughTheDriverShowTheirVerdicts) {
  std::string command = std::string("'") + ZEP_MAILSERVER_PROGRAM + "' --filter '" + ZEP_X64_PROGRAM +
                        "' --folder '" + folder.path() + "' --switch-off UseAntiPhishing --verdicts";
  std::vector<std::string> samples;
  for (const auto& e : std::filesystem::directory_iterator(ZEP_SAMPLES))
    if (e.path().extension() == ".eml") samples.push_back(e.path().filename().string());
  ASSERT_FALSE(samples.empty());
  for (const std::string& sample : samples) command += std::string(" --message '") + ZEP_SAMPLES + "/" + sample + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  const std::size_t verdicts = output.find("\n== verdicts\n");
  ASSERT_NE(verdicts, std::string::npos) << output;
  const std::string tail = output.substr(verdicts);
  for (const std::string& sample : samples) EXPECT_NE(tail.find("\n" + sample + ": score "), std::string::npos) << sample;
  EXPECT_NE(tail.find("06-gtube.eml: score 100\n    X-Junk-Score: 100 [XXXXXX]\n    X-ZEP-Score: 100 [XXXXXX]\n"
                      "    X-Alert: possible spam!\n    X-Color: red\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("01-ham.eml: score 0\n    X-Junk-Score:   0 []\n    X-ZEP-Score:   0 []\n"), std::string::npos)
      << tail;
}

}  // namespace
}  // namespace zepfilter::e2e
