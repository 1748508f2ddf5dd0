// The parts the program runs with. Until the scanning queue with its workers
// and the statistics, reports and crash handling are here, FILE requests are
// answered at once with the server's "try again later" reply, so the server
// keeps the message queued instead of losing it.
#include <zepfilter/filter_parts.h>

namespace zepfilter {
namespace {

class RefusingQueue final : public RequestQueue {
 public:
  explicit RefusingQueue(ProgramState& state) : state_(state) {}
  bool enqueue_request(const std::string& seq, const std::string&) override {
    state_.out.log_printf("%s REJECTED sorry, we'll try again later\n", seq.c_str());
    return false;
  }
  void launch_scan_threads() override {}
  void launch_control_thread() override {}
  void stop_scan_threads() override {}
  void wake_scan_threads() override {}
  void reject_waiting_requests() override {}
  bool scan_abandoned() const override { return false; }

 private:
  ProgramState& state_;
};

}  // namespace

std::uint32_t MakeFilterParts(ProgramState& state, FilterParts* parts) {
  parts->queue = std::make_unique<RefusingQueue>(state);
  parts->hooks = std::make_unique<FilterHooks>();
  return 0;
}

}  // namespace zepfilter
