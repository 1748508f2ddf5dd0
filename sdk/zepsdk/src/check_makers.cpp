// The optional checks this library is built with: the makers that the
// in-process engine uses for the cloud URL-reputation engine, the
// IP-reputation binding and the two anti-phishing engines
// (zepsdk/checks/check_makers.h). A check's component joins the library by
// assigning its maker below and by adding its library to the link of
// zepsdk (CMakeLists.txt). A check whose maker stays empty makes
// ZEP_InitializeInprocMode refuse the option that asks for it.
#include <zepsdk/checks/check_makers.h>
#include <zepsdk/checks/deterministic_ap.h>
#include <zepsdk/checks/heuristic_ap.h>
#include <zepsdk/checks/ip_reputation.h>
#include <zepsdk/cloud/nbx_engine.h>

namespace {

void InstallCheckMakers(zepsdk::CheckMakers& makers) {
  makers.nbxEngine = zepsdk::MakeNbxEngine;
  makers.ipReputation = zepsdk::MakeIpReputation;
  makers.deterministicAP = zepsdk::CreateDeterministicAP;
  makers.heuristicAP = zepsdk::CreateHeuristicAP;
  (void)makers;
}

[[maybe_unused]] const bool kInstalled = [] {
  InstallCheckMakers(zepsdk::InstalledCheckMakers());
  return true;
}();

}  // namespace
