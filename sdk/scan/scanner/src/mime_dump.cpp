#include <zepsdk/mime_dump.h>

#include <platform/file.h>
#include <platform/new_file.h>
#include <yra/exception.h>
#include <yra/to_string.h>

namespace zepsdk {
namespace {

constexpr char kSource[] = "scanner";
// Dumps hold mail: nobody but the library's user reads them.
constexpr std::uint32_t kDumpFileMode = 0600;

yra::result_t FileResult(platform::Error error) noexcept {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

}  // namespace

std::string MimeDumpText(const ScanData& data) {
  const MessageEnvelope& e = data.envelope;
  std::string text;
  std::size_t recipients = 0;
  for (const std::string& r : e.recipients) recipients += r.size() + 1;
  text.reserve(96 + e.clientName.size() + e.heloName.size() + e.mailFrom.size() + recipients + data.content.size());
  text += "IP address: ";
  text += e.senderAddress.ToText();
  text += "\nClient name: ";
  text += e.clientName;
  text += "\nHELO name: ";
  text += e.heloName;
  text += "\nMail from: ";
  text += e.mailFrom;
  text += "\nRecipients: ";
  for (const std::string& r : e.recipients) {
    text += r;
    text += ',';
  }
  text += "\n\n";
  text += data.content;
  return text;
}

std::string MimeDumpPath(const yra::string16_t& folder, const ScanData& data) {
  std::string path = qm_sdk::ToUtf8(folder);
  path += '/';
  path += data.md5;
  path += ".msg";
  return path;
}

void WriteMimeDump(const yra::string16_t& folder, const ScanData& data) {
  const std::string path = MimeDumpPath(folder, data);
  // The dump's name is predictable and its folder may be shared: the dump is
  // made as a new file beside it and renamed over the name, so a link or a
  // FIFO planted there is replaced, never written through nor waited on.
  platform::ReplacingFile file;
  const platform::Error opened = file.Create(path, kDumpFileMode);
  if (opened != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "failed to open file: '" + path + "'",
                                          FileResult(opened));
  const std::string text = MimeDumpText(data);
  std::size_t done = 0;
  const platform::Error written = file.file().Write(text.data(), text.size(), &done);
  if (written != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "failed to write mime's content to the file",
                                          FileResult(written));
  if (done != text.size()) throw yra::CheckFailedException(kSource, __LINE__, "failed to write the whole mime");
  // Taking the name is where a folder in its place refuses the dump, as the
  // open of that name would.
  const platform::Error named = file.Commit(false);
  if (named != 0)
    throw yra::CheckResultFailedException(kSource, __LINE__, "failed to open file: '" + path + "'",
                                          FileResult(named));
}

}  // namespace zepsdk
