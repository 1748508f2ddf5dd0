// zep-mailserver: plays the mail server for ZEP_x64. Lays out (or reuses) a
// program folder, starts the filter on it, sends the given requests one after
// the other, each waiting for its reply, then QUIT, and prints the filter's
// output as it arrives ("> " marks what was sent). With --window the queued
// messages go as a flow instead, that many requests in flight, and the
// driver tells the rate and latencies and whether every request got exactly
// one reply.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <zep/mailserver.h>
#include <zep/scan_log.h>

namespace {

const char kUsage[] =
    "usage: zep-mailserver --filter PATH --folder DIR [options] [REQUEST ...]\n"
    "  --filter PATH        the ZEP_x64 program to start\n"
    "  --folder DIR         the program folder (made when missing, with bases/, Submitted/\n"
    "                       and queue/); a standard HMXZEP.cfg is written when it has none\n"
    "  --config FILE        use this HMXZEP.cfg instead\n"
    "  --current-folder DIR start the filter with DIR as its current folder (default: the\n"
    "                       program folder), as a server that starts it from its own folder\n"
    "  --switch-off KEY     write KEY = No; into the standard configuration (repeatable)\n"
    "  --arg ARG            an option for the filter, e.g. -d (repeatable)\n"
    "  --env NAME=VALUE     an environment variable for the filter (repeatable)\n"
    "  --message FILE       queue this message with an envelope and send a FILE request\n"
    "                       for it (repeatable; --sender, --recipient, --ip apply)\n"
    "  --messages DIR       --message for every file in DIR, in the order of their names\n"
    "  --window N           send the messages' FILE requests as a flow with N requests in\n"
    "                       flight (tokens w1, w2, ...), after the other requests; print\n"
    "                       messages per second, median and 99th-percentile latency, and\n"
    "                       whether each request got exactly one reply\n"
    "  --count N            with --window, N requests in all, taking the messages in turn\n"
    "                       (default: each message once)\n"
    "  --quiet              print only what was sent and the summaries, not the filter's\n"
    "                       lines\n"
    "  --sender ADDRESS     envelope sender (default sender@example.org)\n"
    "  --recipient ADDRESS  envelope recipient (default postmaster@example.org)\n"
    "  --ip ADDRESS         sending IP address (default 192.0.2.1)\n"
    "  --timeout SECONDS    how long to wait for each reply and for the end (default 120)\n"
    "  --verdicts           at the end, each --message's score and the header lines its\n"
    "                       reply adds, one per line\n"
    "  --scan-log DIR       with --verdicts, also each --message's check status and the\n"
    "                       check that decided it, from the results the library logs into\n"
    "                       the files of DIR (zeplog.conf beside the filter, level inf)\n"
    "  REQUEST              a request without its sequence token, e.g. INTF or\n"
    "                       \"FILE /path/of/queue/file\"; tokens q1, q2, ... are added\n"
    "Exit code: the filter's; 2 for a usage error; 3 when a reply or the end did not come\n"
    "in time, or a request got no reply or more than one. When the filter ends before it\n"
    "has answered, its exit code is reported (and is the driver's unless it is 0); when it\n"
    "ends so or with a code other than 0, its last log lines go to standard error, also\n"
    "with --quiet.\n";

// What the library logged of a message's scan: ", SPAM by anti-phishing".
std::string Decision(const zep::mailserver::LoggedScan* scan) {
  if (scan == nullptr) return ", not in the library's log";
  std::string text = ", " + scan->status;
  if (!scan->technology.empty() && scan->technology != "none") text += " by " + scan->technology;
  return text;
}

// One --message's reply as a reader wants it: the score and the header lines
// that ADDHEADER adds (the filter separates them with backslash-e), after the
// library's decision when its log is read.
void PrintVerdict(const std::string& name, const std::string& reply, const std::string& decision) {
  const std::size_t open = reply.find(" ADDHEADER \"");
  if (open == std::string::npos || reply.back() != '"') {
    const std::size_t space = reply.find(' ');
    std::printf("%s: %s%s\n", name.c_str(), space == std::string::npos ? reply.c_str() : reply.c_str() + space + 1,
                decision.c_str());
    return;
  }
  const std::string header = reply.substr(open + 12, reply.size() - open - 13);
  const std::size_t digits = header.find_first_of("0123456789");
  std::printf("%s: score %s%s\n", name.c_str(),
              digits == std::string::npos ? "?" : std::to_string(std::atoi(header.c_str() + digits)).c_str(),
              decision.c_str());
  for (std::size_t from = 0;;) {
    const std::size_t at = header.find("\\e", from);
    std::printf("    %s\n", header.substr(from, at == std::string::npos ? std::string::npos : at - from).c_str());
    if (at == std::string::npos) break;
    from = at + 2;
  }
}

// The filter's last log lines, on standard error.
void PrintLastLogLines(const std::vector<std::string>& lines) {
  constexpr std::size_t kLastLines = 5;
  if (lines.empty()) {
    std::fprintf(stderr, "zep-mailserver: the filter wrote no log line\n");
    return;
  }
  std::fprintf(stderr, "zep-mailserver: the filter's last lines:\n");
  for (std::size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  %s\n", lines[i].c_str());
}

int Usage(const std::string& problem) {
  std::cerr << "zep-mailserver: " << problem << "\n" << kUsage;
  return 2;
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  *ok = static_cast<bool>(file);
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zep::mailserver;
  std::string filter, folder_path, config_path, scan_log, current_folder;
  std::vector<std::string> switches_off, requests, messages;
  Envelope envelope;
  envelope.sender = "sender@example.org";
  envelope.source_ip = "192.0.2.1";
  std::string recipient = "postmaster@example.org";
  StartOptions start;
  int timeout_seconds = 120;
  bool verdicts = false;
  bool quiet = false;
  std::size_t window = 0, count = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--filter") {
      if (!value(&filter)) return Usage("--filter needs a path");
    } else if (arg == "--folder") {
      if (!value(&folder_path)) return Usage("--folder needs a path");
    } else if (arg == "--config") {
      if (!value(&config_path)) return Usage("--config needs a path");
    } else if (arg == "--current-folder") {
      if (!value(&current_folder)) return Usage("--current-folder needs a folder");
    } else if (arg == "--switch-off" && value(&v)) {
      switches_off.push_back(v);
    } else if (arg == "--arg" && value(&v)) {
      start.arguments.push_back(v);
    } else if (arg == "--env" && value(&v)) {
      const std::size_t equals = v.find('=');
      if (equals == std::string::npos) return Usage("--env needs NAME=VALUE");
      start.environment.emplace_back(v.substr(0, equals), v.substr(equals + 1));
    } else if (arg == "--message" && value(&v)) {
      messages.push_back(v);
    } else if (arg == "--messages" && value(&v)) {
      std::vector<std::string> files;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(v, ec))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
      if (ec) return Usage("cannot list " + v + ": " + ec.message());
      std::sort(files.begin(), files.end());
      messages.insert(messages.end(), files.begin(), files.end());
    } else if ((arg == "--window" || arg == "--count") && value(&v)) {
      const long n = std::atol(v.c_str());
      if (n <= 0) return Usage(arg + " needs a positive number");
      (arg == "--window" ? window : count) = static_cast<std::size_t>(n);
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--sender" && value(&v)) {
      envelope.sender = v;
    } else if (arg == "--recipient" && value(&v)) {
      recipient = v;
    } else if (arg == "--ip" && value(&v)) {
      envelope.source_ip = v;
    } else if (arg == "--timeout" && value(&v)) {
      timeout_seconds = std::atoi(v.c_str());
      if (timeout_seconds <= 0) return Usage("--timeout needs a positive number of seconds");
    } else if (arg == "--scan-log") {
      if (!value(&scan_log)) return Usage("--scan-log needs a folder");
    } else if (arg == "--verdicts") {
      verdicts = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg.rfind("--", 0) == 0) {
      return Usage("unknown or incomplete option " + arg);
    } else {
      requests.push_back(arg);
    }
  }
  if (filter.empty() || folder_path.empty()) return Usage("--filter and --folder are required");
  envelope.recipients.push_back(recipient);

  ProgramFolder folder;
  std::string error;
  if (!ProgramFolder::Open(folder_path, &folder, &error)) {
    std::cerr << "zep-mailserver: " << error << "\n";
    return 2;
  }
  if (!config_path.empty()) {
    bool ok = false;
    const std::string text = ReadFile(config_path, &ok);
    if (!ok || !folder.WriteConfig(text)) {
      std::cerr << "zep-mailserver: cannot copy " << config_path << "\n";
      return 2;
    }
  } else if (!std::filesystem::exists(folder.Path("HMXZEP.cfg"))) {
    folder.WriteConfig(StandardConfig(folder, switches_off));
  }
  const std::size_t first_message = requests.size();
  std::vector<std::string> digests;  // of each --message, as the library logs it
  std::vector<std::string> queue_files;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bool ok = false;
    const std::string message = ReadFile(messages[i], &ok);
    digests.push_back(Md5Hex(message));
    const std::string name = std::filesystem::path(messages[i]).filename().string() + ".q" + std::to_string(i + 1);
    const std::string queued = ok ? folder.WriteQueueFile(name, QueueFileText(envelope, message)) : "";
    if (queued.empty()) {
      std::cerr << "zep-mailserver: cannot queue " << messages[i] << "\n";
      return 2;
    }
    queue_files.push_back(queued);
    if (window == 0) requests.push_back("FILE " + queued);
  }
  if (window != 0 && queue_files.empty()) return Usage("--window needs messages");

  StartOptions options = StartOn(filter, folder);
  if (!current_folder.empty()) options.working_folder = std::filesystem::absolute(current_folder).string();
  options.arguments = start.arguments;
  options.environment.insert(options.environment.end(), start.environment.begin(), start.environment.end());
  if (!quiet)
    options.on_line = [](const std::string& line) { std::printf("%s\n", line.c_str()), std::fflush(stdout); };
  FilterProcess process;
  if (!process.Start(options, &error)) {
    std::cerr << "zep-mailserver: " << error << "\n";
    return 2;
  }
  const std::chrono::seconds timeout(timeout_seconds);
  int late = 0;
  std::string unanswered;  // the request the filter ended without answering
  requests.push_back("QUIT");
  FlowReport flow;
  const std::size_t flow_requests = count != 0 ? count : queue_files.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i] == "QUIT" && window != 0) {
      std::printf("> %zu FILE requests w1 .. w%zu over %zu messages, %zu in flight\n", flow_requests, flow_requests,
                  queue_files.size(), window);
      std::fflush(stdout);
      FlowOptions flow_options;
      flow_options.queue_files = queue_files;
      flow_options.requests = flow_requests;
      flow_options.window = window;
      flow_options.timeout = timeout;
      flow = RunFlow(process, flow_options);
      if (flow.filter_ended) break;
      if (flow.unanswered != 0) {
        std::fprintf(stderr, "zep-mailserver: %zu requests got no reply within %d s\n", flow.unanswered,
                     timeout_seconds);
        late = 3;
        break;
      }
    }
    const std::string seq = "q" + std::to_string(i + 1);
    const std::string line = seq + " " + requests[i];
    std::printf("> %s\n", line.c_str()), std::fflush(stdout);
    if (!process.Send(line)) break;  // the filter has ended
    if (requests[i] == "QUIT") break;  // its reply comes at the very end
    if (!process.WaitReply(seq, timeout)) {
      // The output ended: the filter has ended (or is ending) without a
      // reply, and its exit code tells why. Otherwise the time ran out.
      if (process.OutputEnded()) {
        unanswered = seq;
      } else {
        std::fprintf(stderr, "zep-mailserver: no reply to %s within %d s\n", seq.c_str(), timeout_seconds);
        late = 3;
      }
      break;
    }
  }
  process.CloseInput();
  std::optional<int> code = process.WaitExit(timeout);
  if (!code) {
    std::fprintf(stderr, "zep-mailserver: the filter did not end within %d s\n", timeout_seconds);
    process.Kill();
    process.WaitExit(timeout);
    return 3;
  }
  const std::string errors = process.Stderr();
  if (!errors.empty()) std::fprintf(stderr, "%s", errors.c_str());
  std::printf("exit code: %d\n", *code);
  const bool ended_early = !unanswered.empty() || flow.filter_ended;
  if (ended_early) {
    std::fprintf(stderr, "zep-mailserver: the filter ended with exit code %d before it answered %s\n", *code,
                 unanswered.empty() ? "every request" : unanswered.c_str());
    if (late == 0) late = *code != 0 ? *code : 3;
  }
  // Why it ended is in its last log lines, which --quiet did not show and
  // which are far above when it did.
  if (ended_early || *code != 0) PrintLastLogLines(process.LogLines());
  if (window != 0) {
    // Counted again over the whole output, now that it has been read to its
    // end: a reply that came twice after the flow's last one shows too.
    const auto wrong = RepliesNotExactlyOnce(process, "w", flow.sent);
    std::size_t twice = 0;
    for (const auto& [seq, n] : wrong) twice += n > 1 ? 1 : 0;
    std::printf("flow: %zu requests over %zu messages, %zu in flight: %zu answered exactly once, %zu more than "
                "once, %zu without a reply, %zu stray replies\n",
                flow.sent, queue_files.size(), window, flow.sent - wrong.size(), twice, wrong.size() - twice,
                flow.strays);
    std::printf("flow: %.0f msgs/s, latency p50 %.2f ms, p99 %.2f ms\n", flow.PerSecond(), flow.p50_ms,
                flow.p99_ms);
    if (!wrong.empty() && late == 0) late = 3;
  }
  if (verdicts) {
    std::printf("\n== verdicts\n");
    const auto replies = process.Replies();
    const std::map<std::string, LoggedScan> scans = scan_log.empty() ? std::map<std::string, LoggedScan>()
                                                                     : ReadScanLogs(scan_log);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string seq = window != 0 ? "w" + std::to_string(i + 1) : "q" + std::to_string(first_message + i + 1);
      const auto it = replies.find(seq);
      const auto scan = scans.find(digests[i]);
      PrintVerdict(std::filesystem::path(messages[i]).filename().string(),
                   it == replies.end() ? std::string("- (no reply)") : it->second.front(),
                   scan_log.empty() ? std::string() : Decision(scan == scans.end() ? nullptr : &scan->second));
    }
  }
  return late != 0 ? late : *code;
}
