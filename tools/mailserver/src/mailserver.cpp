/*
 * Runs a filter program as a child process and talks to it over pipes. ProgramFolder and the text
 * builders prepare what the child reads, and StartOn turns a folder into start options. Start
 * spawns the child and three threads: one splits its output into lines, one gathers its errors,
 * one waits for its end. These threads store their results under lock_ and signal changed_, on
 * which the Wait functions and TakeReplies sleep. RunFlow is built on Send and TakeReplies alone,
 * and RepliesNotExactlyOnce checks the collected output afterwards.
 */
#include <zep/mailserver.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zep::mailserver {
namespace {

namespace fs = std::filesystem;

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
std::string ErrnoMessage(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A text as a quoted string of the configuration syntax.
std::string Quote(std::string_view text) {
  // Quotes and backslashes get a backslash in front, so a\b becomes "a\\b".
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Missing parents are made too, the program folder itself among them, and folders already there
// are no error. Stops at the first failure and leaves what was made before it.
bool MakeLayout(const std::string& path, std::string* error) {
  std::error_code ec;
  for (const char* sub : {"bases", "Submitted", "queue"}) {
    fs::create_directories(fs::path(path) / sub, ec);
    if (ec) {
      *error = "cannot make " + (fs::path(path) / sub).string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// A pipe may take only part of the bytes, so the rest is offered again, and a call interrupted by
// a signal is repeated. On false, some of the bytes may already have been written.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

// --- program folder ---------------------------------------------------------

bool ProgramFolder::Create(const std::string& parent, ProgramFolder* out, std::string* error) {
  // mkdtemp replaces the six X in place, so after success this string is the path of the new
  // folder.
  std::string pattern = parent + "/zep-filter-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = ErrnoMessage("mkdtemp " + pattern, errno);
    return false;
  }
  out->path_ = pattern;
  return MakeLayout(out->path_, error);
}

bool ProgramFolder::Open(const std::string& path, ProgramFolder* out, std::string* error) {
  // The child runs with another current folder, so a relative path would change its meaning there.
  // Normalizing keeps a trailing slash, which the loop below trims so that Path does not double
  // it; the root "/" stays as it is.
  out->path_ = fs::absolute(path).lexically_normal().string();
  while (out->path_.size() > 1 && out->path_.back() == '/') out->path_.pop_back();
  return MakeLayout(out->path_, error);
}

std::string ProgramFolder::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

// One check at the end is enough: a failed open or write leaves the stream in a failed state, and
// flush then reports it. An existing file is replaced.
bool ProgramFolder::WriteFile(std::string_view name, std::string_view content) const {
  std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(file.flush());
}

bool ProgramFolder::WriteUpdateServers(const std::vector<std::string>& mirrors) const {
  std::string text = "# update mirrors, tried in order\n";
  for (const std::string& mirror : mirrors) text += mirror + "\n";
  return WriteFile("refresh_servers.txt", text);
}

std::string ProgramFolder::WriteQueueFile(std::string_view name, std::string_view content) const {
  const std::string relative = "queue/" + std::string(name);
  return WriteFile(relative, content) ? Path(relative) : std::string();
}

// A folder that is already gone counts as removed, so a second call also gives true.
bool ProgramFolder::Remove() const {
  std::error_code ec;
  fs::remove_all(path_, ec);
  return !ec;
}

std::string StandardConfig(const ProgramFolder& folder, const std::vector<std::string>& switches_off,
                           std::string_view extra) {
  // Only the report folder passes through Quote. The switch names and the extra text go in
  // unchanged after the fixed items, so the extra text must already be in the configuration
  // syntax.
  std::string text =
      "# HMXZEP.cfg written by the mail-server driver.\n"
      "Header = \"X-Junk-Score: ^1 [^2]\\eX-ZEP-Score: ^1 [^2]\";\n"
      "AlertLevel = 100;\n"
      "AlertHeader = \"X-Alert: possible spam!\\eX-Color: red\";\n"
      "BarScoreRanges = (0, 39, 76, 84, 90, 99, 100);\n"
      "AutoUpdateInterval = 60;\n"
      "MaxScanningThreads = 4;\n"
      "OnProblem = Exit;\n"
      "SubmittedDirectory = " + Quote(folder.ReportFolder()) + ";\n"
      "StatDumpInterval = 10;\n"
      "DailyReport = {\n"
      "  Enabled = Yes;\n"
      "  From = \"postmaster@example.org\";\n"
      "  To = \"admin@example.org\";\n"
      "  ExtraHeaders = \"X-Auto-Generated: report\";\n"
      "  Subject = \"Anti-spam daily report for ^1\";\n"
      "};\n"
      "EventsReports = {\n"
      "  From = \"postmaster@example.org\";\n"
      "  To = \"admin@example.org\";\n"
      "  ExtraHeaders = \"X-Auto-Generated: report\";\n"
      "  Started = { Enabled = Yes; Subject = \"Anti-spam filter started on ^1\"; };\n"
      "  Stopped = { Enabled = Yes; Subject = \"Anti-spam filter stopped on ^1\"; };\n"
      "  ProblemOccured = { Enabled = Yes; Subject = \"Anti-spam filter problem on ^1\"; };\n"
      "};\n";
  for (const std::string& key : switches_off) text += key + " = No;\n";
  text += extra;
  return text;
}

// The chosen line end applies to the envelope lines and the empty line after them. The message is
// appended byte for byte, so its own line ends are up to the caller.
std::string QueueFileText(const Envelope& envelope, std::string_view message) {
  const char* end = envelope.crlf ? "\r\n" : "\n";
  std::string text = "P <" + envelope.sender + ">" + end;
  for (const std::string& recipient : envelope.recipients) text += "R <" + recipient + ">" + end;
  if (!envelope.source_ip.empty()) text += "S " + envelope.source_host + " [" + envelope.source_ip + "]" + end;
  text += end;
  text += message;
  return text;
}

StartOptions StartOn(const std::string& program, const ProgramFolder& folder) {
  StartOptions options;
  // The program starts in the folder, so a relative path would miss it.
  options.program = fs::absolute(program).string();
  options.first_argument = folder.Path("ZEP_x64");
  options.working_folder = folder.path();
  // This form states a zero offset directly and needs no time zone files.
  options.environment.emplace_back("TZ", "UTC0");
  options.environment.emplace_back("ZEP_REFRESH_SERVERS", folder.UpdateServersFile());
  return options;
}

// --- the running program ----------------------------------------------------

FilterProcess::~FilterProcess() {
  // Killing comes first, because the readers return only at end of file and the waiter only once
  // the child is gone. All three threads use this object's members and must be joined before those
  // are destroyed; destroying a joinable std::thread would also terminate this process.
  if (pid_ > 0) {
    Kill();
    WaitExit(std::chrono::minutes(5));
  }
  CloseInput();
  if (waiter_.joinable()) waiter_.join();
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
}

// Meant for one call per object: assigning a new thread over one that is still joinable terminates
// the process.
bool FilterProcess::Start(const StartOptions& options, std::string* error) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child, while the copies made by dup2
  // stay open. If the child inherited the write end of its own input, it would never see end of
  // file after CloseInput.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    *error = ErrnoMessage("pipe", errno);
    return false;
  }
  // Writing to a program that has ended must fail, not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  // These strings own the text that argv points into. Pointers are taken only once the vector is
  // full, since growing it would move short strings and leave the pointers dangling.
  std::vector<std::string> argument_texts;
  argument_texts.push_back(options.first_argument.empty() ? options.program : options.first_argument);
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argument_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_texts;
  // Inherited entries that the options override are dropped, not just followed by a second one,
  // because with duplicates it is unclear which one the child would use. With TZ in the options,
  // this process's own TZ entry is left out.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : options.environment) replaced = replaced || key == name;
    if (!replaced) environment_texts.push_back(entry);
  }
  for (const auto& [key, value] : options.environment) environment_texts.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : environment_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.working_folder.empty())
    ::posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  // The child's pipe ends are closed here right after the spawn, whether it worked or not. An
  // output write end left open in this process would keep the readers from ever reaching end of
  // file.
  const int spawned = ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    // A failed spawn leaves the process id unspecified, and the destructor kills whenever the id
    // is positive.
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    *error = ErrnoMessage("cannot start " + options.program, spawned);
    return false;
  }
  // The members that the threads use without the lock, on_line_ and pid_, are set before any
  // thread starts.
  input_ = in[1];
  on_line_ = options.on_line;
  output_reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
  error_reader_ = std::thread([this, fd = err[0]] { ReadErrors(fd); });
  waiter_ = std::thread([this] { WaitForEnd(); });
  return true;
}

void FilterProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::vector<std::string> finished;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // A read can end in the middle of a line, so the rest waits here for the next one. Reading
      // "w1 O" and then "K\nw2" finishes "w1 OK" and keeps "w2".
      partial_.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      while ((end = partial_.find('\n')) != std::string::npos) {
        finished.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
    // A line reaches the callback before any wait can see it, so what a
    // caller does after a reply comes after that reply's callback.
    if (on_line_)
      for (const std::string& line : finished) on_line_(line);
    {
      // One time serves all lines of a read. It is taken after the callbacks have run, so a slow
      // callback adds to the latencies that RunFlow reports.
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> hold(lock_);
      for (const std::string& line : finished) {
        if (line.rfind("* ", 0) == 0) continue;
        // Without a space the whole line is the token.
        std::string seq = line.substr(0, line.find(' '));
        if (collect_) arrivals_.push_back({seq, now});
        // An entry already there is left alone, so a later reply with the same token appears in
        // lines_ and arrivals_ but does not change what WaitReply gives.
        first_reply_.emplace(std::move(seq), line);
      }
      lines_.insert(lines_.end(), finished.begin(), finished.end());
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::string last;
  {
    // What remains at end of file is a last line without a line feed.
    std::lock_guard<std::mutex> hold(lock_);
    last = std::move(partial_);
    partial_.clear();
  }
  // Every line is handed on before the output counts as ended.
  if (on_line_ && !last.empty()) on_line_(last);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!last.empty()) {
      if (last.rfind("* ", 0) != 0) first_reply_.emplace(last.substr(0, last.find(' ')), last);
      lines_.push_back(std::move(last));
    }
    // Set under the same hold as the last line, so a waiter that sees the output closed can also
    // see every line.
    output_closed_ = true;
  }
  changed_.notify_all();
}

// Waiters are woken only at the end, since none of them waits for particular error text.
void FilterProcess::ReadErrors(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> hold(lock_);
    errors_.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> hold(lock_);
    errors_closed_ = true;
  }
  changed_.notify_all();
}

void FilterProcess::WaitForEnd() {
  // Observe the end without reaping first, so that Kill never signals a
  // process id the system has already handed to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The child is still unreaped here, so its id cannot have been reused. Kill checks this flag
    // under the same lock: it either signals before this point or not at all.
    ended_ = true;
  }
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  // An exit gives its own code and a signal gives 128 plus its number, so SIGKILL (9) becomes 137.
  // If waitpid fails, the code is -1.
  const int code = got < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  {
    std::lock_guard<std::mutex> hold(lock_);
    exit_code_ = code;
  }
  changed_.notify_all();
}

bool FilterProcess::Send(std::string_view line) { return SendRaw(std::string(line) + "\n"); }

// Gives false before Start and after CloseInput, when there is no descriptor to write to.
bool FilterProcess::SendRaw(std::string_view bytes) { return input_ >= 0 && WriteAll(input_, bytes); }

// Closing gives the child end of file on its input. Resetting the descriptor makes a second call,
// such as the destructor's, do nothing.
void FilterProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<std::string> FilterProcess::WaitReply(const std::string& seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  std::optional<std::string> found;
  // The reply is looked up before the end of output is considered, so one that came just before
  // the end is still found. It is not used up: asking again for the same token gives the same line
  // at once.
  changed_.wait_for(hold, timeout, [&] {
    if (const auto it = first_reply_.find(seq); it != first_reply_.end()) {
      found = it->second;
      return true;
    }
    return output_closed_;
  });
  return found;
}

bool FilterProcess::WaitLog(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  bool found = false;
  // Each wake-up searches all lines from the beginning, so a log line that arrived before the call
  // counts. To wait for a second occurrence, the caller needs a different text.
  changed_.wait_for(hold, timeout, [&] {
    for (const std::string& line : lines_)
      if (line.rfind("* ", 0) == 0 && line.find(text) != std::string::npos) return found = true;
    return output_closed_;
  });
  return found;
}

std::optional<int> FilterProcess::WaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // The end counts once its output and errors have been read to the end too.
  changed_.wait_for(hold, timeout, [&] { return exit_code_.has_value() && output_closed_ && errors_closed_; });
  // The wait may have ended by its deadline, so the condition is tested again. An exit code
  // already known is held back while either pipe is still open.
  if (!(exit_code_ && output_closed_ && errors_closed_)) return std::nullopt;
  return exit_code_;
}

bool FilterProcess::OutputEnded() const {
  std::lock_guard<std::mutex> hold(lock_);
  return output_closed_;
}

// Replies read before this call are not added afterwards, so it belongs before the first request
// is sent.
void FilterProcess::CollectReplies() {
  std::lock_guard<std::mutex> hold(lock_);
  collect_ = true;
}

std::vector<FilterProcess::Arrival> FilterProcess::TakeReplies(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, timeout, [&] { return !arrivals_.empty() || output_closed_; });
  std::vector<Arrival> taken;
  // Takes everything that is waiting, not just one reply, and leaves the store empty. Replies
  // still kept when the output ends are handed out first; later calls then return empty without
  // waiting.
  taken.swap(arrivals_);
  return taken;
}

void FilterProcess::Kill() {
  std::lock_guard<std::mutex> hold(lock_);
  if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
}

std::vector<std::string> FilterProcess::Lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

// Lines takes the lock and returns a copy, so the filtering runs without it. Do not hold lock_
// around this call, because the mutex is not recursive.
std::vector<std::string> FilterProcess::LogLines() const {
  std::vector<std::string> logs;
  for (const std::string& line : Lines())
    if (line.rfind("* ", 0) == 0) logs.push_back(line);
  return logs;
}

// Keeps every reply, repeated ones included, as whole lines in the order they arrived, unlike
// first_reply_.
std::map<std::string, std::vector<std::string>> FilterProcess::Replies() const {
  std::map<std::string, std::vector<std::string>> replies;
  for (const std::string& line : Lines())
    if (line.rfind("* ", 0) != 0) replies[line.substr(0, line.find(' '))].push_back(line);
  return replies;
}

std::string FilterProcess::Stderr() const {
  std::lock_guard<std::mutex> hold(lock_);
  return errors_;
}

// --- many requests in flight -----------------------------------------------

FlowReport RunFlow(FilterProcess& process, const FlowOptions& options) {
  using Clock = std::chrono::steady_clock;
  FlowReport report;
  if (options.queue_files.empty() || options.requests == 0) return report;
  // A window of 0 would send nothing and then wait for replies that cannot come.
  const std::size_t window = std::max<std::size_t>(options.window, 1);
  process.CollectReplies();
  // Send time of each request by its number; answered ones are marked.
  std::vector<Clock::time_point> sentAt(options.requests + 1);
  // Requests count from 1, so slot 0 stays unused and 0 can mean "no request".
  std::vector<bool> answered(options.requests + 1, false);
  std::vector<double> latencies;
  latencies.reserve(options.requests);
  std::size_t inFlight = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  // Turns a token back into its request number, or 0 when it fits none. With prefix "w" and 50
  // requests, "w12" gives 12, while "w", "x3", "w5a" and "w51" give 0.
  auto numberOf = [&](const std::string& seq) -> std::size_t {
    if (seq.size() <= options.token_prefix.size() || seq.compare(0, options.token_prefix.size(), options.token_prefix) != 0)
      return 0;
    std::size_t n = 0;
    for (std::size_t i = options.token_prefix.size(); i < seq.size(); ++i) {
      // Stopping as soon as the number passes the request count also keeps long digit strings from
      // overflowing.
      if (seq[i] < '0' || seq[i] > '9' || n > options.requests) return 0;
      n = n * 10 + static_cast<std::size_t>(seq[i] - '0');
    }
    return n <= options.requests ? n : 0;
  };
  while (report.answered + report.unanswered < options.requests) {
    while (inFlight < window && report.sent < options.requests) {
      const std::size_t n = ++report.sent;
      // With three files, requests 1, 2 and 3 take them in order and request 4 starts again at the
      // first.
      const std::string& file = options.queue_files[(n - 1) % options.queue_files.size()];
      // Taken before sending, because the reply may be read before Send returns. Time spent
      // blocked on a full pipe therefore counts as latency.
      sentAt[n] = Clock::now();
      if (!process.Send(options.token_prefix + std::to_string(n) + " FILE " + file)) {
        report.filter_ended = true;
        break;
      }
      ++inFlight;
    }
    if (report.filter_ended) break;
    const std::vector<FilterProcess::Arrival> replies = process.TakeReplies(options.timeout);
    if (replies.empty()) {
      // An empty result means either the deadline or the end of output; this tells the two apart
      // in the report.
      report.filter_ended = process.OutputEnded();
      break;  // nothing in time, or nothing more will come
    }
    for (const FilterProcess::Arrival& reply : replies) {
      const std::size_t n = numberOf(reply.seq);
      // A number within the flow but not sent yet is a stray too: after five requests, a reply to
      // "w9" answers nothing.
      if (n == 0 || n > report.sent) {
        ++report.strays;
      } else if (answered[n]) {
        ++report.duplicates;
      } else {
        answered[n] = true;
        ++report.answered;
        // Only the first reply to a request frees a place in the window. Duplicates and strays do
        // not, so they cannot push the number in flight past its limit or below zero.
        --inFlight;
        latencies.push_back(std::chrono::duration<double, std::milli>(reply.at - sentAt[n]).count());
        last = std::max(last, reply.at);
      }
    }
  }
  // Covers requests that were never sent as well as those sent without a reply.
  report.unanswered = options.requests - report.answered;
  // Without any reply the last time is still the start, so this is 0 and PerSecond gives 0 instead
  // of dividing by it.
  report.seconds = std::chrono::duration<double>(last - start).count();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Percentiles are picked from the sorted list without interpolation. Of 200 latencies they are
    // those at index 100 and 198; with a single latency both are that one.
    report.p50_ms = latencies[latencies.size() / 2];
    report.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return report;
}

std::vector<std::pair<std::string, std::size_t>> RepliesNotExactlyOnce(const FilterProcess& process,
                                                                      const std::string& prefix,
                                                                      std::size_t count) {
  // Works on a snapshot of the output so far, so a reply still on its way counts as missing. Call
  // it once the replies are in.
  const auto replies = process.Replies();
  std::vector<std::pair<std::string, std::size_t>> wrong;
  for (std::size_t n = 1; n <= count; ++n) {
    const std::string seq = prefix + std::to_string(n);
    const auto it = replies.find(seq);
    // A token never seen counts as 0, so lost replies are listed along with repeated ones. Tokens
    // outside the asked range are not looked at.
    const std::size_t got = it == replies.end() ? 0 : it->second.size();
    if (got != 1) wrong.emplace_back(seq, got);
  }
  return wrong;
}

}  // namespace zep::mailserver
