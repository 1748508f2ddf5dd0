// The filter program from its start to its end: settles the program folder
// and options, starts every part in a fixed order, answers the request lines
// until QUIT or the end of input, and shuts down in a fixed order.
//
// Contract
// - Program folder: the first argument up to and including its last "/"
//   (a "/" only at its very start does not count); "./" without one.
//   Relative names ("HMXZEP.cfg", "Temp", "bases", "hup.sig", "update.sig")
//   are opened under it; the report folder is used as configured.
// - Options, matched ignoring case: "-debug" and "-d" switch debug lines on,
//   "-noCrashHandler" installs no crash handler; others are reported and
//   ignored.
// - Replies and log lines go out through the state's output, whole.
// - Signals: SIGTERM and SIGINT end the request loop as the end of the input
//   does (every queued request answered, the orderly shutdown); SIGHUP
//   reloads the configuration as "hup.sig" does, at once when the loop waits
//   for a line. Both are taken between two lines.
// - Run returns 0 after an orderly shutdown. Fatal failures (report folder
//   missing, engine not ready, queue not made) end the process through
//   ProgramState::exit_now(1) right after their line. When the queue reports
//   an abandoned scan the engine is not destroyed and the process ends with
//   exit_now(0) after its last line, since the library may still be busy.
// - Threading: Run is the main thread; the parts it starts run beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <platform/console.h>
#include <platform/line_input.h>
#include <zepfilter/filter_parts.h>
#include <zepfilter/program_state.h>
#include <zepfilter/request_line.h>

namespace zepfilter {

class FilterProgram {
 public:
  using PartsFactory = std::function<std::uint32_t(ProgramState&, FilterParts*)>;

  FilterProgram(ProgramState& state, PartsFactory make_parts, int input_fd = platform::kStandardInput);

  int Run(int argc, const char* const* argv);

  static std::string ProgramFolderOf(const char* first_argument);

 private:
  void ReadOptions(int argc, const char* const* argv);
  void ReadConfig();
  void StartUp();
  void ServeRequests();
  void ShutDown();
  void WaitForFirstScan();
  void RemoveUpdateSignal();
  // On "hup.sig" in the program folder, or at once when `signalled` (a
  // reload signal).
  void check_config_reload(bool signalled = false);
  // Waits for input, taking the control signals meanwhile; false when the
  // program is to stop instead of reading.
  bool WaitForNextLine();
  // Answers one line; false when it was QUIT.
  bool Answer(const RequestLine& line);

  ProgramState& state_;
  PartsFactory make_parts_;
  int input_fd_;
  platform::LineInput input_;
  FilterParts parts_;
  bool first_file_queued_ = false;
  bool first_scan_waited_ = false;
  std::string quit_seq_;
  bool quit_by_command_ = false;
};

}  // namespace zepfilter
