// FileMessage: a message that lives in a file, optionally with the SMTP
// session transcript in which it was received.
//
// Contract
// - The constructor keeps both UTF-8 paths as given (not normalised, not made
//   absolute; a null transcript path becomes empty). Nothing is read then: the
//   caller (ZEP_PrepareFile) has checked that the paths name files.
// - GetScanData reads the message file anew for every scan, so a file that
//   changed between two scans gives two different contents and MD5 texts.
//   Steps: envelope copy; the whole file (qm_sdk::ReadWholeFileToString);
//   its MD5 text; with a transcript path, SmtpTranscript::ParseFile over the
//   copy of the envelope.
// - Errors propagate from the whole-file reader: "error opening file: '" +
//   path for a file that cannot be opened (a deleted file fails here, at scan
//   time), "file '" + path + "' is too large" above 0xFFFFFFFF bytes; the
//   UTF-8 to UTF-16 conversion of a path throws for invalid text. A
//   transcript that cannot be read fails the scan the same way.
// - Threading: as Message.
#pragma once

#include <string>
#include <string_view>

#include <zepsdk/message.h>

namespace zepsdk {

class FileMessage final : public Message {
 public:
  FileMessage(std::string_view messagePath, const char* smtpDataPath);

  void GetScanData(ScanData& out, yra::ITracer* tracer) const override;

  const std::string& MessagePath() const noexcept { return messagePath_; }
  const std::string& TranscriptPath() const noexcept { return transcriptPath_; }

 private:
  std::string messagePath_;
  std::string transcriptPath_;
};

}  // namespace zepsdk
