// The signals by which a service manager or an operator controls a long
// running program: SIGTERM and SIGINT ask it to stop, SIGHUP to re-read its
// configuration. Instead of ending the process they are noted, and the
// program's input loop learns of them while it waits for its next line.
//
// Contract
// - InstallControlSignals: from now on SIGTERM and SIGINT note a stop
//   request and SIGHUP a reload request (handlers that only note and wake,
//   signal-safe, on whichever thread the system picks). Forgets requests
//   noted by an earlier installation. 0 or an errno value.
// - RestoreControlSignals: the system's default actions again.
// - WaitForInputOrSignal(fd): waits until `fd` has something to read (bytes,
//   its end or an error: the read that follows does not block for its first
//   byte) or a request is noted. A stop request is given before input and
//   keeps being given; a reload request is given once per signal (signals
//   that come before it is given are one request). kInput when neither.
//   Without an installation it only waits for input.
// - StopSignalled: a stop request was noted (a plain read, for waits that
//   look now and then).
// - Threading: any thread; the waits are meant for one thread (the input
//   loop's).
#pragma once

namespace platform {

enum class ControlSignal { kInput, kStop, kReload };

int InstallControlSignals();
void RestoreControlSignals();
ControlSignal WaitForInputOrSignal(int fd);
bool StopSignalled();

}  // namespace platform
