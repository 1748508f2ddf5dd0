// ZEP_x64: the mail server's external content filter.
#include <string>

#include <platform/console.h>
#include <platform/file.h>
#include <zepfilter/filter_parts.h>
#include <zepfilter/filter_program.h>
#include <zepfilter/zepsdk_api.h>

int main(int argc, char** argv) {
  // Started with a standard descriptor closed, the filter must not read its
  // requests from (or write its replies into) whatever it opens next.
  platform::ReserveStandardStreams();
  // A server that stops reading must not end the filter in the middle of a
  // write; its input then ends and the filter shuts down in order.
  platform::IgnoreBrokenPipe();
  zepfilter::Output out(platform::kStandardOutput);
  zepfilter::ProgramState state(out, zepfilter::ZepsdkEngineApi());
  // The library reads its log settings beside the program's file, which a
  // link in the program folder leads elsewhere.
  std::string self;
  if (platform::GetExecutablePath(&self) == 0 && self.find('/') != std::string::npos)
    state.log_config_path = self.substr(0, self.rfind('/') + 1) + "zeplog.conf";
  zepfilter::FilterProgram program(state, &zepfilter::MakeFilterParts);
  return program.Run(argc, argv);
}
