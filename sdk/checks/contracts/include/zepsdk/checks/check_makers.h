// The makers of the optional checks of the in-process engine: the cloud
// URL-reputation engine, the IP-reputation binding and the two
// anti-phishing engines. Each check lives in a component of its own; the
// in-process engine reaches it only through its maker, so a component plugs
// in without touching the engine's order of construction.
//
// How a component plugs in
// - It implements the interface of its check (url_reputation.h,
//   ip_reputation_checker.h, anti_phishing.h) and offers a maker function
//   of the signature below from its own library.
// - libzepsdk.so names the makers it is built with in one place,
//   sdk/zepsdk/src/check_makers.cpp: one assignment to InstalledCheckMakers()
//   per component, and the component's library in the link of zepsdk.
// - Tests hand the in-process engine a CheckMakers of their own (fakes)
//   instead of the installed one.
//
// Contract
// - A maker that is empty means "not part of this library": when the
//   engine's options ask for that check, building the in-process engine
//   fails with MissingCheckMaker's exception (0x80000042, mapped to
//   ZEP_E_NOT_SUPPORTED) whose text names the option, rather than scanning
//   without the check.
// - nbxEngine(locator, config, status): the cloud engine, built and started;
//   throws on failure (after tracing it).
// - ipReputation(locator, settings): the IP-reputation binding; `settings`
//   outlives it (the binding may keep a reference for the scan time-out);
//   throws on failure.
// - deterministicAP / heuristicAP(locator, basesFolder, out): the engine
//   over the bases folder (UTF-8) with one reference in *out and 0, or a
//   failure code and *out untouched. The packed-file reader factory is
//   published before they run.
// - InstalledCheckMakers(): the process-wide set, filled while the library
//   is loaded and read when an in-process engine is built (under the API
//   lock); tests may change it under the same lock.
#pragma once

#include <functional>
#include <memory>

#include <yra/exception.h>
#include <yra/object.h>
#include <zepsdk/checks/anti_phishing.h>
#include <zepsdk/checks/ip_reputation_checker.h>
#include <zepsdk/checks/nbx_status.h>
#include <zepsdk/checks/url_reputation.h>
#include <zepsdk/engine_settings.h>

namespace zepsdk {

using NbxEngineMaker = std::function<std::unique_ptr<UrlReputationChecker>(
    yra::IServiceLocator* locator, const NbxEngineConfig& config, NbxStatus* status)>;
using IpReputationMaker =
    std::function<std::unique_ptr<IpReputationChecker>(yra::IServiceLocator* locator, const EngineSettings& settings)>;
using DeterministicAPMaker =
    std::function<yra::result_t(yra::IServiceLocator* locator, const char* basesFolder, IDeterministicAP** out)>;
using HeuristicAPMaker =
    std::function<yra::result_t(yra::IServiceLocator* locator, const char* basesFolder, IHeuristicAP** out)>;

struct CheckMakers {
  NbxEngineMaker nbxEngine;
  IpReputationMaker ipReputation;
  DeterministicAPMaker deterministicAP;
  HeuristicAPMaker heuristicAP;
};

CheckMakers& InstalledCheckMakers() noexcept;

// The failure of an option whose check is not part of the library:
// yra::ResultCodeException 0x80000042 "option <OPTION> is on, but <what>
// is not part of this library".
yra::ResultCodeException MissingCheckMaker(const char* option, const char* what);

}  // namespace zepsdk
