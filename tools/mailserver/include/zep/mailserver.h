// A mail server of our own for the filter program: lays out a program folder,
// starts ZEP_x64 on it, writes request lines and queue files, sorts the
// program's output into replies and log lines, and waits for replies and for
// the program's end with deadlines.
//
// Contract
// - ProgramFolder::Create makes a fresh folder (mkdtemp) under a parent with
//   "bases", "Submitted" and "queue" in it, as a server installs the filter;
//   Open does the same in a given folder (made when missing). The folder is
//   removed with Remove (never by the destructor, so a failing test keeps it
//   for inspection only when asked to).
// - StandardConfig is a complete "HMXZEP.cfg": every required item, the
//   report folder of the program folder, daily and event report settings,
//   and the switches given turned off.
// - QueueFileText lays out a queue file as the server does: envelope lines
//   "P <sender>", one "R <recipient>" per recipient, "S <host> [<ip>]", an
//   empty line, then the message; with CR LF line ends when asked.
// - FilterProcess starts the program with the program folder's path in its
//   first argument (so the folder is settled from it, wherever the binary
//   lies), its standard input and output on pipes and its standard error
//   collected apart. Output lines that begin with "* " are log lines; every
//   other line is a reply, filed under its sequence token (the text before
//   its first space). Waits end at their deadline; the destructor kills a
//   program still running and waits for it.
// - A caller that keeps many requests in flight asks for the replies as they
//   arrive (CollectReplies, then TakeReplies), each with the time it was
//   read. RunFlow does so: it sends FILE requests over a list of queue
//   files, keeping at most `window` unanswered, matches each reply to its
//   request by token, counts replies that come twice or for no request, and
//   tells the rate and the latencies (send to reply).
// - OutputEnded tells that the program's output has been read to its end
//   (the program ended or closed it); WaitExit then gives its exit code.
// - Threading: one FilterProcess is used by one thread; its own threads read
//   the program's output and wait for its end. The line callback runs on the
//   reading thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zep::mailserver {

class ProgramFolder {
 public:
  static bool Create(const std::string& parent, ProgramFolder* out, std::string* error);
  static bool Open(const std::string& path, ProgramFolder* out, std::string* error);

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(std::string_view name) const;
  std::string ReportFolder() const { return Path("Submitted"); }
  std::string QueueFolder() const { return Path("queue"); }

  bool WriteFile(std::string_view name, std::string_view content) const;
  bool WriteConfig(std::string_view text) const { return WriteFile("HMXZEP.cfg", text); }
  // The update servers of the filter's update library: a list of mirror
  // folders in "refresh_servers.txt", which StartOn points the library at.
  bool WriteUpdateServers(const std::vector<std::string>& mirrors) const;
  std::string UpdateServersFile() const { return Path("refresh_servers.txt"); }
  // Writes a queue file under queue/ and gives its path (empty on failure).
  std::string WriteQueueFile(std::string_view name, std::string_view content) const;
  bool Remove() const;

 private:
  std::string path_;
};

// Config keys of switches (for example "UseCloud") turned off by "No".
std::string StandardConfig(const ProgramFolder& folder, const std::vector<std::string>& switches_off = {},
                           std::string_view extra = {});

struct Envelope {
  std::string sender;
  std::vector<std::string> recipients;
  std::string source_host = "mail.example.org";
  std::string source_ip;  // no S line when empty
  bool crlf = false;
};

std::string QueueFileText(const Envelope& envelope, std::string_view message);

struct StartOptions {
  std::string program;                // the ZEP_x64 binary
  std::string first_argument;         // the program's first argument (its path as started)
  std::vector<std::string> arguments; // options after it
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of this process's
  std::string working_folder;         // current folder of the program; empty: this process's
  // Called with each output line (without its line feed) as it arrives,
  // before any wait of the FilterProcess sees it.
  std::function<void(const std::string&)> on_line;
};

// Options that start `program` on `folder` the way a server does: first
// argument folder + "/ZEP_x64", current folder the program folder, time in
// UTC, and the update library's server list the folder's own (so instances
// never share one; without WriteUpdateServers there is none).
StartOptions StartOn(const std::string& program, const ProgramFolder& folder);

class FilterProcess {
 public:
  FilterProcess() = default;
  ~FilterProcess();
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;

  bool Start(const StartOptions& options, std::string* error);
  pid_t pid() const { return pid_; }

  // Writes a line (a line feed is added) / bytes as they are. False when the
  // program no longer reads.
  bool Send(std::string_view line);
  bool SendRaw(std::string_view bytes);
  void CloseInput();

  // The first reply under `seq`, waiting up to `timeout`.
  std::optional<std::string> WaitReply(const std::string& seq, std::chrono::milliseconds timeout);
  // Waits until a log line containing `text` arrived.
  bool WaitLog(std::string_view text, std::chrono::milliseconds timeout);
  // The exit code (128 + signal number for a program killed by a signal), or
  // none when the program has not ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Kill();
  bool OutputEnded() const;

  struct Arrival {
    std::string seq;
    std::chrono::steady_clock::time_point at;
  };
  // From now on every reply is also kept for TakeReplies.
  void CollectReplies();
  // The replies kept since the last call, waiting up to `timeout` for one;
  // empty when none came in time or the output has ended.
  std::vector<Arrival> TakeReplies(std::chrono::milliseconds timeout);

  std::vector<std::string> Lines() const;
  std::vector<std::string> LogLines() const;
  std::map<std::string, std::vector<std::string>> Replies() const;
  // Standard error; complete once the program has ended.
  std::string Stderr() const;

 private:
  void ReadOutput(int fd);
  void ReadErrors(int fd);
  void WaitForEnd();

  pid_t pid_ = -1;
  int input_ = -1;
  std::function<void(const std::string&)> on_line_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // The first reply of each sequence token, so that a wait for one reply
  // does not read every line that came before it.
  std::map<std::string, std::string> first_reply_;
  std::string partial_;
  std::string errors_;
  bool collect_ = false;
  std::vector<Arrival> arrivals_;
  bool output_closed_ = false;
  bool errors_closed_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::thread output_reader_;
  std::thread error_reader_;
  std::thread waiter_;
};

struct FlowOptions {
  std::vector<std::string> queue_files;  // taken in turn
  std::size_t requests = 0;              // FILE requests to send in all
  std::size_t window = 1;                // at most this many unanswered
  std::string token_prefix = "w";        // tokens w1, w2, ...
  std::chrono::milliseconds timeout{120000};  // the longest wait for any reply
};

struct FlowReport {
  std::size_t sent = 0;
  std::size_t answered = 0;    // requests with a reply
  std::size_t duplicates = 0;  // replies to a request already answered
  std::size_t strays = 0;      // replies with a token of no request of this flow
  std::size_t unanswered = 0;
  bool filter_ended = false;   // the output ended before every reply came
  double seconds = 0;          // first request sent to last reply read
  double p50_ms = 0;
  double p99_ms = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// Sends the flow through a started process (which must not be read through
// TakeReplies by anyone else meanwhile).
FlowReport RunFlow(FilterProcess& process, const FlowOptions& options);

// Replies per token among the program's whole output that are not exactly
// one, for tokens prefix + 1 .. prefix + count: (token, number of replies).
std::vector<std::pair<std::string, std::size_t>> RepliesNotExactlyOnce(const FilterProcess& process,
                                                                      const std::string& prefix,
                                                                      std::size_t count);

}  // namespace zep::mailserver
