/*
 * Builds the input of one scan from a message on disk: content, digest and envelope are gathered
 * in a local value, then moved to the caller.
 */
#include <zepsdk/file_message.h>

#include <utility>

#include <yra/to_string.h>
#include <yra/whole_file.h>
#include <zepsdk/smtp_transcript.h>

namespace zepsdk {

FileMessage::FileMessage(std::string_view messagePath, const char* smtpDataPath)
    : messagePath_(messagePath), transcriptPath_(smtpDataPath != nullptr ? smtpDataPath : "") {}

void FileMessage::GetScanData(ScanData& out, yra::ITracer* tracer) const {
  ScanData data;
  data.envelope = GetEnvelope();
  data.content = qm_sdk::ReadWholeFileToString(qm_sdk::ToWideFromStdString(messagePath_));
  data.md5 = ContentMD5Hex(data.content);
  if (!transcriptPath_.empty()) SmtpTranscript::ParseFile(tracer, transcriptPath_, data.envelope);
  // Assigned last, so a throw from either read leaves the caller's object as it was.
  out = std::move(data);
}

}  // namespace zepsdk
