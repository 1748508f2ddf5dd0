// ZEP_x64: the mail server's external content filter.
#include <platform/console.h>
#include <zepfilter/filter_parts.h>
#include <zepfilter/filter_program.h>
#include <zepfilter/zepsdk_api.h>

int main(int argc, char** argv) {
  // A server that stops reading must not end the filter in the middle of a
  // write; its input then ends and the filter shuts down in order.
  platform::IgnoreBrokenPipe();
  zepfilter::Output out(platform::kStandardOutput);
  zepfilter::ProgramState state(out, zepfilter::ZepsdkEngineApi());
  zepfilter::FilterProgram program(state, &zepfilter::MakeFilterParts);
  return program.Run(argc, argv);
}
