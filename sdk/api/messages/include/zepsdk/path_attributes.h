// ReadPathAttributes: what a path names, as the message exports test it
// before they accept a message file or an SMTP transcript.
//
// Contract
// - The UTF-8 path is first converted to UTF-16 (invalid text throws
//   yra::CheckResultFailedException 0x80000046, like every conversion), then
//   its status is read without following a final symbolic link.
// - kUnreadable: the status cannot be read, for any reason (missing, no
//   access, empty or null path). kDirectory: a folder, or a symbolic link to
//   one. kFile: anything else (a file, a device, a link to a file, a link
//   that dangles) — nothing is opened here; a scan reads the file later.
// - Threading: any thread.
#pragma once

namespace zepsdk {

enum class PathAttributes { kUnreadable, kFile, kDirectory };

PathAttributes ReadPathAttributes(const char* utf8Path);

}  // namespace zepsdk
