// Where the containers' diagnostic lines go.
//
// Contract:
// - The containers report a failed growth ("ZEP_ERROR_INDICATION at <source>:<line>")
//   and an out-of-range element access ("ZEP_FALSE_CONDITION_INDICATION at
//   <source>:<line>, condition: nindex < ncount && nindex >= 0") as one error-level
//   line each.
// - With no hook set (the start), the line goes to the narrow levelled logger of
//   the protocol utilities (zep_log_error). A module with a logger of its own
//   sets a hook once; it then receives every line, complete and NUL-terminated,
//   instead, and writes it at error level with the same text.
// - The hook is module-wide (each module that builds the containers has its
//   own). Setting it is atomic; it is called on the thread of the container
//   that reports, and must not throw.
#pragma once

namespace ordo {

using DiagnosticHook = void (*)(const char* line);

// Installs the hook (null = back to the protocol logger); returns the previous one.
DiagnosticHook SetDiagnosticHook(DiagnosticHook hook) noexcept;
DiagnosticHook GetDiagnosticHook() noexcept;

}  // namespace ordo
