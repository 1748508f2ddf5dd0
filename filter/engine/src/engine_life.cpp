#include <zepfilter/engine_life.h>

#include <array>
#include <limits>
#include <string>

#include <platform/console.h>
#include <platform/file.h>

namespace zepfilter {
namespace {

// Library option number of each switch, indexed by Switch.
constexpr std::array<std::int32_t, kSwitchCount> kSwitchOptions = {
    ZEP_OPTION_CLOUD,
    ZEP_OPTION_HEURISTIC,
    ZEP_OPTION_DNS_HEURISTIC,
    ZEP_OPTION_ANTI_PHISHING,
    ZEP_OPTION_IP_REPUTATION,
    ZEP_OPTION_REPUTATION_FILTERING,
    ZEP_OPTION_GRAPHICAL_ANALYSIS,
    ZEP_OPTION_OBSCENE_FILTRATION,
    ZEP_OPTION_EASTERN_LANGUAGES_FILTRATION,
    ZEP_OPTION_CYRILLIC_FILTRATION,
    ZEP_OPTION_ZEP_PROVIDE_STATISTICS,
};

// The library takes the period in seconds as an unsigned 32-bit number; a
// longer one is held at the top, which the library refuses as it refuses any
// period beyond its range. A negative one is not passed on at all: held at 0
// it would be the library's own default and update every minute.
std::uint32_t AutoUpdatePeriodSeconds(std::int32_t minutes) {
  const std::int64_t seconds = static_cast<std::int64_t>(minutes) * 60;
  if (seconds > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(seconds);
}

void set_proxy(ProgramState& state, std::uint64_t engine) {
  const FilterSettings& s = state.settings;
  Output& out = state.out;
  const std::int32_t result = state.api.SetProxySettings(
      engine, s.proxy_host->c_str(), s.proxy_port, s.proxy_user ? s.proxy_user->c_str() : nullptr,
      s.proxy_password ? s.proxy_password->c_str() : nullptr, ZEP_PROXY_AUTH_BASIC);
  if (result != 0) report_call_failure(out, "SetProxySettings failed", result);
  out.log_printf("* Proxy: %s:%d %s:%s\n", s.proxy_host->c_str(), static_cast<int>(s.proxy_port),
                 s.proxy_user ? s.proxy_user->c_str() : "", s.proxy_password ? "****" : "");
}

void set_auto_update(ProgramState& state, std::uint64_t engine) {
  if (state.api.AutoUpdate == nullptr) return;
  const std::int32_t interval = state.settings.auto_update_interval;
  const std::int32_t result =
      interval < 0 ? ZEP_E_BAD_PARAMETER : state.api.AutoUpdate(engine, AutoUpdatePeriodSeconds(interval), nullptr, 1);
  if (result != 0) report_call_failure(state.out, "AutoUpdate failed", result);
}

bool SameProxy(const FilterSettings& a, const FilterSettings& b) {
  return a.proxy_host == b.proxy_host && a.proxy_port == b.proxy_port && a.proxy_user == b.proxy_user &&
         a.proxy_password == b.proxy_password;
}

}  // namespace

const char* zep_error_name(std::int32_t code) {
  switch (code) {
    case 0: return "operation completed successfully";
    case 1: return "success (true)";
    case 2: return "success (false)";
    case 3: return "success (nothing to update)";
    case 4: return "operation has failed";
    case 5: return "operation is not supported";
    case 6: return "invalid argument is provided";
    case 7: return "SDK has not been initialized";
    case 8: return "not enough memory";
    case 9: return "I/O error occurred";
    case 10: return "bases are corrupted";
    case 11: return "operation was canceled";
    case 16: return "operation timed out";
    case 17: return "SDK has been already initialized";
    case 18: return "file not found";
    case 19: return "access denied";
    case 20: return "scanning queue reached its maximum length";
    case 21: return "required service is disabled in engine options";
    case 22: return "operation already started";
    case 23: return "bases have invalid signature";
    case 24: return "bases update failed";
    case 25:
      return "the release of the bases in place is refused (it ended or hung two starts, or could not be tried) and is "
             "not loaded until a newer release comes";
    default: return "unknown error";
  }
}

void report_call_failure(Output& out, const char* what, std::int32_t code) {
  out.log_printf("* %s, code = %s\n", what, zep_error_name(code));
}

namespace {

// The failure line of a step that ends the start, and where to find why.
void report_fatal_failure(ProgramState& state, const char* what, std::int32_t code) {
  report_call_failure(state.out, what, code);
  // The code is all the library answers; its log holds the reason, and it is
  // off until its configuration file is there.
  const std::string& config = state.log_config_path;
  if (config.empty()) return;
  platform::FileStatus status;
  if (platform::GetStatus(config, &status) == 0) {
    state.out.log_printf("* The library's log tells why: see the log that %s sets up\n", config.c_str());
  } else {
    const std::string folder = config.substr(0, config.find_last_of('/') + 1);
    state.out.log_printf("* The library's log tells why: switch it on with a zeplog.conf in %s (README, \"Logging\")\n",
                         folder.empty() ? "./" : folder.c_str());
  }
}

}  // namespace

namespace {

// Whether the bases in place ran here, as the library's record tells
// (waiting for nothing).
bool set_in_place_ran(ProgramState& state) {
  std::int32_t in_place = ZEP_DATABASE_NOT_RUN;
  return state.api.GetDatabaseState != nullptr &&
         state.api.GetDatabaseState(state.engine_handle, &in_place) == ZEP_S_OK && in_place == ZEP_DATABASE_RAN;
}

// The steps from the in-process start on. At a reload (an engine of this
// process has served), and at a first start on bases that ran here, the
// start loads only bases that have run here and waits for no other process
// (not for the bases' guard, nor for another host's install waiting); when
// it cannot, the engine stays made and configured and the caller tries
// again (resume_engine_start). `last` holds the code of the previous try,
// so that a try refused for the same reason adds no lines.
EngineStart finish_start(ProgramState& state, std::int32_t* last, bool ran_only) {
  const EngineApi& api = state.api;
  Output& out = state.out;
  const std::uint64_t engine = state.engine_handle;
  const bool reload = state.engine_served;
  std::int32_t result = 0;
  if (ran_only && api.InitializeInprocModeEx != nullptr) {
    result = api.InitializeInprocModeEx(engine, ZEP_INPROC_RAN_BASES_ONLY);
    if (result != 0) {
      if (*last != result) {
        report_call_failure(out, reload ? "The engine made anew cannot start yet" : "The engine cannot start yet",
                            result);
        out.log_printf("* It starts only on bases that have run here, waiting for no other process: it tries again "
                       "every second, and requests wait\n");
      }
      *last = result;
      return EngineStart::kRetry;
    }
  } else if (api.InitializeInprocMode != nullptr) {
    result = api.InitializeInprocMode(engine);
    if (result == ZEP_E_ALREADY_STARTED) {
      // Another process held the bases past the start's bound, or tries a
      // release on them (its trial ends, or is counted as a hang, within
      // its own bound): the filter never ends for what another host holds.
      // It tries again, and starts on whatever that trial leaves in place.
      if (*last != result) {
        report_call_failure(out, "The engine cannot start yet", result);
        out.log_printf("* Another process holds the bases or tries a release on them: the start tries again every "
                       "second\n");
      }
      *last = result;
      return EngineStart::kRetry;
    }
    if (result != 0) {
      report_fatal_failure(state, "Initialize failed", result);
      return EngineStart::kFatal;
    }
  }

  std::int64_t date = 0;
  result = api.GetDatabaseDate(engine, &date);
  if (result != 0) {
    // At a reload the engine runs already: a date the log cannot show is
    // no reason to serve no mail.
    if (reload) {
      report_call_failure(out, "GetDatabaseDate failed", result);
    } else {
      report_fatal_failure(state, "GetDatabaseDate failed", result);
      return EngineStart::kFatal;
    }
  } else {
    platform::CalendarTime local;
    if (!platform::LocalCalendarTime(date, &local)) local = platform::CalendarTime{};
    out.log_printf("* Database time: %04d/%02d/%02d %02d:%02d:%02d\n", local.year, local.month, local.day, local.hour,
                   local.minute, local.second);
  }

  set_auto_update(state, engine);
  state.engine_served = true;
  return EngineStart::kReady;
}

}  // namespace

EngineStart start_engine(ProgramState& state, std::int32_t* last_refusal) {
  std::int32_t refusal = 0;
  std::int32_t* last = last_refusal != nullptr ? last_refusal : &refusal;
  const EngineApi& api = state.api;
  const FilterSettings& s = state.settings;
  Output& out = state.out;
  const std::string working = state.program_path("Temp");
  const std::string bases = state.program_path("bases");
  const bool reload = state.engine_served;
  out.log_printf("* Bases: %s\n", bases.c_str());

  std::uint64_t engine = 0;
  std::int32_t result = api.CreateEngine(&engine, ZEP_API_VERSION, working.c_str(), bases.c_str());
  if (result != 0 && reload) {
    // The engine that served is closed: a filter that ended here would
    // serve no mail until someone started it again.
    if (*last != result) {
      report_call_failure(out, "CreateEngine failed", result);
      out.log_printf("* The engine is made anew every second until it runs, and requests wait\n");
    }
    *last = result;
    return EngineStart::kRetry;
  }
  if (result != 0) {
    // The library needs the bases folder to be there as a folder; a new
    // program folder often lacks it, and the code alone does not say so.
    platform::FileStatus status;
    if (platform::GetStatus(bases, &status) != 0) {
      report_call_failure(out, "CreateEngine failed", result);
      out.log_printf("* The bases folder %s does not exist: make it before the filter starts\n", bases.c_str());
    } else if (status.type != platform::FileType::kDirectory) {
      report_call_failure(out, "CreateEngine failed", result);
      out.log_printf("* The bases folder %s is not a folder: put a folder there before the filter starts\n",
                     bases.c_str());
    } else {
      report_fatal_failure(state, "CreateEngine failed", result);
    }
    return EngineStart::kFatal;
  }
  state.engine_handle = engine;

  result = api.SetEventCallback(engine, &on_sdk_event, &state);
  if (result != 0) report_call_failure(out, "SetEventCallback failed", result);

  if (s.proxy_host) set_proxy(state, engine);

  for (int i = 0; i < kSwitchCount; ++i) {
    const SwitchKey& key = kSwitchKeys[static_cast<std::size_t>(i)];
    if (s.is_on(static_cast<Switch>(i)) == key.built_in) continue;
    const std::int32_t option = kSwitchOptions[static_cast<std::size_t>(i)];
    const bool enable = !key.built_in;
    result = enable ? api.EnableOption(engine, option) : api.DisableOption(engine, option);
    if (result != 0) {
      const std::string what = std::string(enable ? "Enable " : "Disable ") + key.key + " failed";
      report_call_failure(out, what.c_str(), result);
    }
    out.log_printf("* %s: %s\n", key.key, enable ? "enabled" : "disabled");
  }

  out.log_printf("* Please wait for Corvane Engine to initialize...\n");
  // At a reload the update ran already, beside the engine that served
  // (FilterProgram): what it brought was installed and tried while mail
  // was scanned, and the engine made anew starts on bases that ran here.
  if (reload) return finish_start(state, last, true);
  // Bases that ran here serve at once: the first update then waits for no
  // other process (another host's slow load of them, its install) and is
  // put off instead, for the automatic update to bring what is new.
  const bool ran_here = api.UpdateEx != nullptr && set_in_place_ran(state);
  result = ran_here ? api.UpdateEx(engine, nullptr, 1, ZEP_UPDATE_NO_WAIT) : api.Update(engine, nullptr, 1);
  if (result == ZEP_E_ALREADY_STARTED) {
    // Another host's load of the bases, which the update must not change
    // under it: the engine starts on what is in place, and the automatic
    // update tries again. Where the bases ran here the update was put off
    // rather than waited for: no failure.
    report_call_failure(out, ran_here ? "Database update put off" : "Database update failed", result);
    out.log_printf("* The bases are in use by another process: the engine starts on the bases in place\n");
  } else if (result != ZEP_S_OK && result != ZEP_S_NOTHING_TO_UPDATE && ran_here) {
    // No room, a folder that refuses writes, a mirror out of reach: the
    // bases in place ran here, and serve while the automatic update tries
    // again.
    report_call_failure(out, "Database update failed", result);
    out.log_printf("* The bases in place ran here: the engine starts on them, and the automatic update tries "
                   "again\n");
  } else if (result != ZEP_S_OK && result != ZEP_S_NOTHING_TO_UPDATE) {
    report_fatal_failure(state, "Database update failed", result);
    return EngineStart::kFatal;
  }
  // What the update installed is tried by a start that may wait for other
  // hosts; bases that ran here start waiting for none.
  return finish_start(state, last, ran_here && set_in_place_ran(state));
}

EngineStart resume_engine_start(ProgramState& state, std::int32_t* last) {
  // A reload whose create failed makes the engine anew from the start.
  if (state.engine_handle == 0) return start_engine(state, last);
  return finish_start(state, last, state.engine_served || set_in_place_ran(state));
}

bool report_reload_update(ProgramState& state, std::int32_t result) {
  Output& out = state.out;
  if (result == ZEP_S_OK || result == ZEP_S_NOTHING_TO_UPDATE) return true;
  // Ended by this filter's own stop: no failure of the update.
  if (result == ZEP_E_CANCELED) return false;
  if (result == ZEP_E_ALREADY_STARTED) {
    // Another host's load or file work, which a serving host never waits
    // for: put off, and the automatic update tries again.
    report_call_failure(out, "Database update put off", result);
    out.log_printf("* The bases are in use by another process: the bases in place stay, and the automatic update "
                   "tries again\n");
  } else {
    report_call_failure(out, "Database update failed", result);
    // The bases in place served until now (a failed update installs
    // nothing, or puts back what it installed).
    out.log_printf("* The bases in place, which served until the reload, stay: the automatic update tries again\n");
  }
  return true;
}

std::int32_t close_engine(ProgramState& state, bool for_reload) {
  if (!for_reload) state.out.log_printf("* Closing Engine\n");
  const std::int32_t result = state.api.DestroyEngine(state.engine_handle);
  // Left open, it is still this process's engine; at a reload it serves on,
  // and the caller says so once.
  if (result == ZEP_E_TIMEOUT && for_reload) return result;
  if (for_reload)
    state.out.log_printf("* Making the engine anew for the settings read: the engine that served is closed, and "
                         "requests wait until the new one serves\n");
  if (result != 0) report_call_failure(state.out, "Closing engine failed", result);
  if (result != ZEP_E_TIMEOUT) state.engine_handle = 0;
  return result;
}

bool apply_settings_in_place(ProgramState& state, FilterSettings& in_use) {
  const FilterSettings& read = state.settings;
  const std::uint64_t engine = state.engine_handle;
  // A proxy taken away cannot be (the library wants a host): only an
  // engine made anew goes without it.
  const bool proxy_gone = in_use.proxy_host && !read.proxy_host;
  if (!SameProxy(read, in_use) && !proxy_gone) {
    set_proxy(state, engine);
    in_use.proxy_host = read.proxy_host;
    in_use.proxy_port = read.proxy_port;
    in_use.proxy_user = read.proxy_user;
    in_use.proxy_password = read.proxy_password;
  }
  if (read.auto_update_interval != in_use.auto_update_interval) {
    set_auto_update(state, engine);
    in_use.auto_update_interval = read.auto_update_interval;
  }
  return !proxy_gone && read.switches == in_use.switches && read.max_scanning_threads == in_use.max_scanning_threads;
}

std::string engine_kept_for(ProgramState& state) {
  if (state.api.GetDatabaseState == nullptr) return std::string();
  std::int32_t bases = ZEP_DATABASE_RAN;
  const std::int32_t result = state.api.GetDatabaseState(state.engine_handle, &bases);
  if (result != ZEP_S_OK) return std::string("the state of the bases in place is unknown, code = ") + zep_error_name(result);
  switch (bases) {
    case ZEP_DATABASE_RAN: return std::string();
    case ZEP_DATABASE_LOADING: return "the engine is loading new bases";
    default:
      return "the bases in place have not run here yet (another process may be trying them)";
  }
}

void on_sdk_event(std::uint64_t /*engine*/, std::uint64_t event, void* user_data) {
  ProgramState& state = *static_cast<ProgramState*>(user_data);
  switch (state.api.GetEventCode(event)) {
    case ZEP_EVENT_DATABASES_UPDATED: state.out.log_printf("* Databases successfully updated.\n"); break;
    case ZEP_EVENT_DATABASES_UPDATE_FAILED: {
      const char* message = state.api.GetEventMessage(event);
      state.out.log_printf("* Failed to update databases. Error message: %s\n", message != nullptr ? message : "");
      break;
    }
    case ZEP_EVENT_NOTHING_TO_UPDATE:
      if (state.out.debug()) state.out.log_printf("* Databases are up to date.\n");
      break;
    default: break;
  }
}

}  // namespace zepfilter
