// ./scripts/demo itself, run on the programs of this build in a fresh folder:
// every sample in samples/ gets its expected score, the check that decided
// it (as the library logs it) and the header lines of ZEP_x64's reply. A
// sample without an expected verdict here fails the test, so the demo cannot
// drift from what it claims to show.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Expected {
  const char* sample;
  const char* verdict;  // the line after "<sample>: "
  int score;
};

// The anti-spam engine decides by its reference rules ("cheap pills" 60,
// "limited offer" 45, "act now" 30, the test string); a clean message then
// goes to the anti-phishing bases (URL lists, then the heuristic rules) and
// to the cloud rules.
const Expected kExpected[] = {
    {"01-ham.eml", "score 0, NOT_SPAM", 0},
    {"02-spam.eml", "score 100, SPAM by content-rules", 100},
    {"03-phishing.eml", "score 75, PROBABLE by content-rules", 75},
    {"04-multipart.eml", "score 0, NOT_SPAM", 0},
    {"05-relayed.eml", "score 0, NOT_SPAM", 0},
    {"06-gtube.eml", "score 100, SPAM by gtube", 100},
    {"07-listed-url.eml", "score 100, SPAM by anti-phishing", 100},
    {"08-heuristic-url.eml", "score 100, SPAM by anti-phishing", 100},
    {"09-cloud-url.eml", "score 100, SPAM by url-reputation", 100},
    {"10-clean-urls.eml", "score 0, NOT_SPAM", 0},
};

constexpr char kListedUrl[] = "http://secure.mailbox-quota-check.example/renew?user=dana";
constexpr char kHeuristicUrl[] = "https://portal.northwind-payroll.example/secure-login/verify-account?ref=1512";

// The header lines the standard configuration's reply adds for a score.
std::vector<std::string> HeaderLines(int score) {
  switch (score) {
    case 0:
      return {"X-Junk-Score:   0 []", "X-ZEP-Score:   0 []"};
    case 75:
      return {"X-Junk-Score:  75 [XX]", "X-ZEP-Score:  75 [XX]"};
    default:
      return {"X-Junk-Score: 100 [XXXXXX]", "X-ZEP-Score: 100 [XXXXXX]", "X-Alert: possible spam!", "X-Color: red"};
  }
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Verdict {
  std::string line;
  std::vector<std::string> headers;
};

// The "== verdicts" section: "<sample>: <verdict>", then its indented lines.
std::map<std::string, Verdict> Verdicts(const std::string& output) {
  std::map<std::string, Verdict> verdicts;
  const std::size_t at = output.find("\n== verdicts\n");
  if (at == std::string::npos) return verdicts;
  std::istringstream in(output.substr(at + 13));
  Verdict* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    ", 0) == 0 && current != nullptr) {
      current->headers.push_back(line.substr(4));
    } else if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
      current = &verdicts[line.substr(0, colon)];
      current->line = line.substr(colon + 2);
    }
  }
  return verdicts;
}

// The heuristic library's jobs as its call log records them: the URLs it
// was given and the verdict it answered.
std::vector<std::pair<std::vector<std::string>, std::string>> HeuristicJobs(const std::string& log) {
  std::vector<std::pair<std::vector<std::string>, std::string>> jobs;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line == "job") {
      jobs.emplace_back();
    } else if (!jobs.empty() && line.rfind("op4 url '", 0) == 0 && line.back() == '\'') {
      jobs.back().first.push_back(line.substr(9, line.size() - 10));
    } else if (!jobs.empty() && line.rfind("op7 verdict ", 0) == 0) {
      jobs.back().second = line.substr(12);
    }
  }
  return jobs;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_demo_e2e_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(DemoTest, EverySampleGetsItsExpectedVerdictFromTheStageThatShouldDecide) {
  const fs::path heuristicLog = root / "phishscan-calls.log";
  // The heuristic library's call log (a switch for tests) tells the two
  // anti-phishing stages apart.
  const std::string command = "ZEP_PHISHSCAN_SWITCHES=" + Quote("log=" + heuristicLog.string()) + " " +
                              Quote(ZEP_DEMO_SCRIPT) + " --bin " + Quote(ZEP_BIN_DIR) + " --out " +
                              Quote((root / "demo").string()) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("\nexit code: 0\n"), std::string::npos) << output;

  const std::map<std::string, Verdict> verdicts = Verdicts(output);
  std::set<std::string> samples, expected;
  for (const auto& e : fs::directory_iterator(ZEP_SAMPLES))
    if (e.path().extension() == ".eml") samples.insert(e.path().filename().string());
  for (const Expected& e : kExpected) {
    expected.insert(e.sample);
    SCOPED_TRACE(e.sample);
    const auto it = verdicts.find(e.sample);
    ASSERT_NE(it, verdicts.end()) << output;
    EXPECT_EQ(it->second.line, e.verdict);
    EXPECT_EQ(it->second.headers, HeaderLines(e.score));
  }
  EXPECT_EQ(samples, expected) << "every sample needs its expected verdict in this test";

  // The listed URL was decided by the URL lists before the heuristic library
  // saw it; the heuristic library called only its URL phishing.
  const auto jobs = HeuristicJobs(ReadFile(heuristicLog));
  ASSERT_FALSE(jobs.empty());
  bool heuristicHit = false;
  for (const auto& [urls, verdict] : jobs) {
    for (const std::string& url : urls) EXPECT_NE(url, kListedUrl);
    const bool ours = urls == std::vector<std::string>{kHeuristicUrl};
    EXPECT_EQ(verdict, ours ? "1" : "0") << (urls.empty() ? "(no URL)" : urls.front());
    heuristicHit = heuristicHit || ours;
  }
  EXPECT_TRUE(heuristicHit);
}

}  // namespace
