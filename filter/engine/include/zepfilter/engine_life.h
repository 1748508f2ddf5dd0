// The filter's one engine: created and made ready from the settings
// (start_engine), closed at shutdown and reload (close_engine), its events
// logged (on_sdk_event), and library result codes named for the log.
//
// Contract
// - start_engine runs, in this order: CreateEngine (working folder "Temp",
//   database folder "bases", both in the program folder), SetEventCallback,
//   SetProxySettings (only with a proxy host configured; basic
//   authentication), one DisableOption/EnableOption per switch that is away
//   from its built-in state (in switch order), Update from the default update
//   servers (0 and "nothing to update" accepted; where the bases in place
//   have run here, GetDatabaseState, the update waits for no other process:
//   UpdateEx with ZEP_UPDATE_NO_WAIT), InitializeInprocMode (where the bases
//   in place ran here after the update, InitializeInprocModeEx with
//   ZEP_INPROC_RAN_BASES_ONLY, refused and tried again as at a reload),
//   GetDatabaseDate, AutoUpdate every AutoUpdateInterval minutes (a negative
//   interval is out of range: reported as the library's refusal of a bad
//   argument, without the call, and the filter serves on without automatic
//   updates). Every
//   non-zero result is logged as "* <what> failed, code = <name>". An update
//   refused because another process is using the bases ("operation already
//   started": a load the update must not change the bases under, or their
//   guard held past the bound of a hang) is not fatal: the line "* The bases
//   are in use by another process: the engine starts on the bases in place"
//   follows, and the automatic update brings what is new. Where the bases in
//   place ran here, any other update failure is not fatal either: "* The
//   bases in place ran here: the engine starts on them, and the automatic
//   update tries again".
// - At a reload (an engine of this process has served:
//   ProgramState::engine_served) the engine is made anew without an update:
//   the reload's update ran beside the engine that served, before it was
//   closed (report_reload_update tells its failures). The in-process start
//   is InitializeInprocModeEx with ZEP_INPROC_RAN_BASES_ONLY: it loads only
//   bases that have run here and waits for no other process. When it is
//   refused (another process installed or holds the bases since the
//   reload's check), or the create fails, start_engine says why once ("The
//   engine made anew cannot start yet, code = <name>", or the create's
//   failure, with a line that requests wait) and returns kRetry: the caller
//   calls resume_engine_start every second,
//   which starts the engine it made (or makes it anew after a failed
//   create) and adds lines only when the code changes. A database date
//   that cannot be read at a reload is logged, not fatal. A reload never
//   ends the filter.
//   Create, an update failure without bases that ran here, in-process mode
//   (but for a refused start on bases that ran) and database date are fatal
//   at the first start: start_engine then
//   returns kFatal right after the failure line and one line that says where
//   the reason is (the library's log, which the state's log_config_path sets
//   up, or how to switch it on; none when that path is empty), and the
//   caller ends the process with 1 at once. A create that fails because the
//   bases folder is missing or is no folder says that instead. A step whose
//   function the library does not export yet (a null entry of the table) is
//   left out.
// - apply_settings_in_place: a reload's settings (state.settings, just
//   read) that the engine in use takes while it runs: a changed proxy
//   (SetProxySettings, its "* Proxy:" line) and a changed period of the
//   automatic update (AutoUpdate), each applied only where it differs from
//   `in_use` (what the engine was made with and took since), which is
//   brought up to date. True when nothing else the engine or its workers
//   were made with differs (the switches, MaxScanningThreads, a proxy taken
//   away, which the library cannot take back): the engine serves on and is
//   not made anew. Waits for nothing; may run while the workers scan.
// - close_engine: "* Closing Engine", DestroyEngine; a failure is logged as
//   "* Closing engine failed, code = <name>". Returns the library's code:
//   "operation timed out" means the engine was left open, an update of its
//   own still loading new bases (the caller then ends the process, or keeps
//   serving with it). At a reload (for_reload) the line comes after the
//   destroy and says the engine is made anew and requests wait; a close
//   left open there says nothing (the reload says once why it waits).
// - on_sdk_event is the library's event callback; its user data is the
//   ProgramState. It writes only through the output, from whatever thread the
//   library calls it on.
// - engine_kept_for: why a reload must keep the engine that serves rather
//   than close it and start a new one, asked of the library
//   (GetDatabaseState) before anything of the reload is done; empty when
//   it need not (the bases in place have run, or the library does not
//   export the question). A start on bases that no host has run here would
//   be their trial with nothing serving meanwhile (and wait first for
//   another host's trial of them); an update of the engine loading new
//   bases would keep the close waiting, and then fail it. The words follow
//   "refused: " in the reload's line: "the engine is loading new bases",
//   "the bases in place have not run here yet (another process may be
//   trying them): the engine serves on, and its automatic update loads
//   them", or "the state of the bases in place is unknown, code = <name>".
//   Waits for nothing; may run while the workers scan.
// - Threading: start_engine and close_engine run on the main thread while no
//   worker scans.
#pragma once

#include <cstdint>
#include <string>

#include <zepfilter/output.h>
#include <zepfilter/program_state.h>

namespace zepfilter {

// The text of a library result code: every code the library answers (0-11,
// 16-24) has one; "unknown error" for any other value.
const char* zep_error_name(std::int32_t code);

// "* <what>, code = <name>\n"
void report_call_failure(Output& out, const char* what, std::int32_t code);

enum class EngineStart { kReady, kFatal, kRetry };

// `last_refusal` (when given) keeps the code of a try refused at a reload,
// for resume_engine_start.
EngineStart start_engine(ProgramState& state, std::int32_t* last_refusal = nullptr);
EngineStart resume_engine_start(ProgramState& state, std::int32_t* last);
// The reload's update, run beside the serving engine: its failure lines
// ("* Database update failed, code = <name>" and what the engine made anew
// starts on); nothing for success, nothing new, or a cancel by this
// filter's own stop, for which it answers false.
bool report_reload_update(ProgramState& state, std::int32_t result);
std::int32_t close_engine(ProgramState& state, bool for_reload = false);
bool apply_settings_in_place(ProgramState& state, FilterSettings& in_use);
std::string engine_kept_for(ProgramState& state);

void on_sdk_event(std::uint64_t engine, std::uint64_t event, void* user_data);

}  // namespace zepfilter
