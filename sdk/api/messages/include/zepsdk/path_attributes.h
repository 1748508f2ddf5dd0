// ReadPathAttributes: what a path names, as the message exports test it
// before they accept a message file or an SMTP transcript.
//
// Contract
// - The UTF-8 path is first converted to UTF-16 (invalid text throws
//   yra::CheckResultFailedException 0x80000046, like every conversion), then
//   its status is read without following a final symbolic link.
// - kUnreadable: the status cannot be read, for any reason (missing, no
//   access, empty or null path). kNotFile: a folder, a FIFO, a socket or a
//   device, or a symbolic link to one: nothing a scan could read (a FIFO
//   or a device would hold or flood it). kFile: a regular file, a link to
//   one, or a link that dangles — nothing is opened here; a scan reads the
//   file later and checks it again on its descriptor.
// - Threading: any thread.
#pragma once

namespace zepsdk {

enum class PathAttributes { kUnreadable, kFile, kNotFile };

PathAttributes ReadPathAttributes(const char* utf8Path);

}  // namespace zepsdk
