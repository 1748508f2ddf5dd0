/*
 * Replaces a %Name% variable in a string with a product value or a path under the update folder,
 * and offers this as a service. Expand splits the text, asks GetVariable for the value and joins
 * the parts again. Registration creates a provider and enters it in the locator's registry under a
 * fixed id, which removal uses too. Exceptions in these calls become result codes and do not reach
 * the caller.
 */
#include <zepsdk/environment_provider.h>

#include <boost/regex.hpp>

#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/service_registry.h>
#include <yra/path.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>

namespace zepsdk {

EnvironmentProvider::EnvironmentProvider(yra::IServiceLocator* locator, std::string updateFolder)
    : locator_(locator), updateFolder_(std::move(updateFolder)) {
  // The provider keeps its own reference to the locator for as long as it lives. A locator without
  // a tracer is accepted.
  if (locator_ != nullptr) {
    locator_->AddRef();
    void* tracer = nullptr;
    if (locator_->GetInterface(yra::kIidTracer, 0, &tracer) == 0) tracer_ = static_cast<yra::ITracer*>(tracer);
  }
}

EnvironmentProvider::~EnvironmentProvider() {
  // The tracer came from the locator, so it is released first, while the locator is still held.
  if (tracer_ != nullptr) tracer_->Release();
  if (locator_ != nullptr) locator_->Release();
}

// Adds no reference itself. Both ids lead to the same interface pointer.
void* EnvironmentProvider::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IEnvironmentProvider::kIid) return static_cast<IEnvironmentProvider*>(this);
  return nullptr;
}

std::string MakeSubfolderPath(const std::string& folder, const std::string& name) {
  yra::string16_t path = qm_sdk::ToWideFromStdString(folder);
  yra::filesystem::AppendPath(path, qm_sdk::ToWideFromStdString(name));
  return qm_sdk::ToUtf8(path);
}

std::string EnvironmentProvider::GetVariable(const std::string& name) const {
  if (name == "ProductType") return std::string("zepsdk") + "l3";
  if (name == "ProductVersion") {
    const int parts[] = {6, 0, 0, 281};
    std::string version;
    for (int i = 0; i < 4; ++i) {
      if (i != 0) version += ".";
      version += std::to_string(parts[i]);
    }
    return version;
  }
  if (name == "Data") return MakeSubfolderPath(updateFolder_, "data");
  if (name == "NbxClntPackedConfigName") return "vq_zepsdk6.xms";
  if (name == "NbxHlpPackedFileName") return "vj_zepsdk6.xms";
  if (name == "SelfUpdateFolder") return MakeSubfolderPath(updateFolder_, "updater");
  return std::string();
}

yra::result_t EnvironmentProvider::Expand(const char16_t* input, yra::string16_t* output) {
  try {
    const std::string text = qm_sdk::ToUtf8FromCStr(input);
    // Never freed: a call still running while the host ends in order uses it.
    static const boost::regex& pattern = *new const boost::regex("([^%]*)%([^%]+)%([^%]*)", boost::regex::perl);
    boost::smatch match;
    if (!boost::regex_match(text, match, pattern)) return yra::kNotImplemented;
    const std::string prefix = match[1].str();
    const std::string name = match[2].str();
    const std::string suffix = match[3].str();
    const std::string value = GetVariable(name);
    if (value.empty()) {
      yra::TraceRecord record(tracer_, yra::kTraceWarning);
      if (record) {
        yra::TraceStream stream(record);
        stream << "environment: can not expand string '" << text << "', variable " << name << " is unknown";
      }
      return yra::kNotFound;
    }
    const std::string expanded = prefix + value + suffix;
    // Converted before the output is touched, so an exception here leaves the caller's string as
    // it was.
    yra::string16_t wide = qm_sdk::ToWideFromStdString(expanded);
    {
      yra::TraceRecord record(tracer_, yra::kTraceDebug);
      if (record) {
        yra::TraceStream stream(record);
        stream << "environment: '" << text << "' is expanded to '" << expanded << "'";
      }
    }
    // A null output is allowed: the call then only tells whether the text can be expanded.
    if (output != nullptr && output->data() != input) *output = std::move(wide);
    return yra::kOk;
  } catch (...) {
    return yra::ExceptionTracer(tracer_, "environment: failed to expand variable", yra::kTraceError)
        .TraceAndGetResult();
  }
}

yra::ref_ptr<IEnvironmentProvider> CreateEnvironmentProvider(yra::IServiceLocator* locator,
                                                             const std::string& updateFolder) {
  // adopt takes over the reference the new object starts with, so none is added here.
  return yra::ref_ptr<IEnvironmentProvider>::adopt(
      yra::SimpleObjectFactory::New<EnvironmentProvider>(locator, updateFolder));
}

yra::result_t RegisterEnvironmentProvider(yra::IServiceLocator* locator, const std::string& updateFolder) noexcept {
  try {
    yra::ref_ptr<yra::IServiceRegistry> registry = yra::GetInterfacePtr<yra::IServiceRegistry>(locator);
    yra::ref_ptr<IEnvironmentProvider> provider = CreateEnvironmentProvider(locator, updateFolder);
    const std::uint32_t iids[] = {IEnvironmentProvider::kIid};
    // The ids are passed as a begin and end pair, here a range of one. The local reference to the
    // provider ends with this function.
    return registry->RegisterService(kEnvironmentProviderServiceId, iids, iids + 1, provider.get());
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t UnregisterEnvironmentProvider(yra::IServiceLocator* locator) noexcept {
  try {
    yra::ref_ptr<yra::IServiceRegistry> registry = yra::GetInterfacePtr<yra::IServiceRegistry>(locator);
    // The provider refers to the locator until it is destroyed, so removing the service matters
    // for the locator's lifetime as well.
    return registry->UnregisterService(kEnvironmentProviderServiceId);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace zepsdk
