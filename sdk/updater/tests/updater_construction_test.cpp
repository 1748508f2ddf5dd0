/*
 * Checks what building and destroying an Updater does to the service registry, the loaded modules
 * and the trace. Make builds it against the fake locator, whose log, ids and reference count are
 * then compared; resetting updater_ runs the destructor while the locator is still there to be
 * asked. Failures come from control file lines for the library, or from registerFailures and
 * unregisterFailures in the locator. A test that leaves an object registered must lift the refusal
 * and remove the object itself before ExpectNothingLeft can pass.
 */
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace {

using updater_test::UpdaterFixture;
namespace fs = std::filesystem;

// The whole log is compared, so order counts. "+" is a service with its interface id in brackets,
// "F+" a factory.
const std::vector<std::string> kRegistered = {
    "+0d08a85c[2d52630a]", "+101ec398[0eecd30a]", "+66053a85[7cc64bff]", "+3660914d[68ab8367]",
    "+5c0a7f53[bc1b15f8]", "+dcb2d247[be40287a]", "F+40f21bac",          "+f28a03b7[a53230cb]",
};
// Not a plain reverse of the registration: the four services created from the modules go first,
// newest first, and the factory goes last. ea658366 is tried as service and as factory though
// construction registers neither, so the log also holds removals that find nothing.
const std::vector<std::string> kWithdrawn = {
    "-f28a03b7", "-dcb2d247", "-5c0a7f53", "-3660914d", "-ea658366", "F-ea658366",
    "-0d08a85c", "-101ec398", "-66053a85", "F-40f21bac",
};

using Construction = UpdaterFixture;

TEST_F(Construction, RegistersInOrderAndWithdrawsEverything) {
  Make();
  EXPECT_EQ(locator_.log, kRegistered);
  EXPECT_TRUE(locator_.HasService(0x66053A85u));
  EXPECT_TRUE(locator_.HasFactory(0x40F21BACu));
  // Cleared so that the second comparison sees the destructor's removals alone.
  locator_.log.clear();
  updater_.reset();
  EXPECT_EQ(locator_.log, kWithdrawn);
  ExpectNothingLeft();
  // The release-date service was never registered: only a debug line says so.
  auto line = locator_.FindTrace("0xea658366");
  EXPECT_EQ(line.level, 800);
  EXPECT_EQ(line.text, "Updater: service not registered: 0xea658366: 0x8000004c (Not found)");
}

TEST_F(Construction, CreatesTheLibraryClassesAsTheirInterfaces) {
  Make();
  std::vector<std::string> created;
  for (const auto& c : Calls("create")) created.push_back(c.at("module") + " " + c.at("clsid") + " " + c.at("iid"));
  EXPECT_EQ(created, (std::vector<std::string>{
                         "refresh_gate 0x3660914d 0x68ab8367",
                         "refresh_gate 0x5c0a7f53 0xbc1b15f8",
                         "refresh_gate 0xdcb2d247 0xbe40287a",
                         "refresh_info 0xf28a03b7 0xa53230cb",
                     }));
}

TEST_F(Construction, ReadsTheTargetFilterOnce) {
  // Has to be written before Make, since the filter is read during construction and kept from then
  // on.
  SetControl("target=mail-\xC3\xA9");
  auto& u = Make();
  EXPECT_EQ(u.GetTargetFilter().view(), std::u16string_view(u"mail-\u00e9"));
  auto line = locator_.FindTrace("Loaded target filter");
  EXPECT_EQ(line.level, 800);
  EXPECT_EQ(line.text, "Loaded target filter value: 'mail-\xC3\xA9'");
  EXPECT_EQ(Calls("GetTargetFilter").size(), 1u);
  EXPECT_TRUE(u.IsBackupEnabled());
  u.EnableBackup(false);
  EXPECT_FALSE(u.IsBackupEnabled());
}

TEST_F(Construction, EachFailureThrowsAndLeavesNothingRegistered) {
  struct Case {
    std::string control;
    std::uint32_t registerFailure;
    yra::result_t code;
    std::string message;
  } cases[] = {
      {"fail.create.3660914d=0x80000046", 0, yra::kInvalidArgument,
       "ServiceMaker::Create: CreateInstanceDirect failed, clsid = "},
      {"fail.factory.f28a03b7=0x80000043", 0, yra::kNotImplemented,
       "ServiceMaker::Create: CreateInstanceDirect failed, clsid = "},
      {"fail.factory.40f21bac=0x80000045", 0, yra::kAccessDenied, "ServiceMaker::RegisterFactory"},
      {"fail.GetTargetFilter=0x8000004b", 0, yra::kUnspecifiedError, ""},
      {"", 0x0D08A85Cu, yra::MakeResult(0x80010105u), "ServiceMaker::Register: RegisterService failed"},
      {"", 0x66053A85u, yra::MakeResult(0x80010105u), "ServiceMaker::Register: RegisterService failed"},
      {"", 0xDCB2D247u, yra::kOutOfMemory, "ServiceMaker::Register: RegisterService failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control + " " + updater_test::Hex(c.registerFailure));
    SetControl(c.control);
    locator_.registerFailures.clear();
    // The same code is injected and expected back, so the registry's result must reach the
    // exception unchanged.
    if (c.registerFailure) locator_.registerFailures[c.registerFailure] = c.code;
    try {
      Make();
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), c.code);
      std::string message;
      for (char16_t u : e.Message().view()) message += static_cast<char>(u);
      // Only the leading part is compared, as long as the expected text, because a class id can
      // follow it.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }
    locator_.registerFailures.clear();
    // A throw out of Make leaves updater_ null and runs no Updater destructor, so whatever was
    // registered before the failing step must have been withdrawn on the way out.
    ExpectNothingLeft();
  }
}

TEST_F(Construction, UnreadableStateFileFailsConstruction) {
  // Neither element is closed, so this is not well-formed XML. It must be in the folder before
  // Make.
  updater_test::WriteFile(fs::path(updateDir_) / "persistent_storage.xml", "<state><unclosed>");
  try {
    Make();
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kMediaError);
  }
  ExpectNothingLeft();
}

TEST_F(Construction, MissingXmlStorageServiceFailsConstruction) {
  storage::UnregisterStorageServices(locator_.Locator());
  EXPECT_THROW(Make(), yra::GetInterfaceException);
  // ExpectNothingLeft does not fit here, as it expects the two storage services that were just
  // removed.
  EXPECT_TRUE(locator_.ServiceIds().empty());
  // Puts back the services that TearDown unregisters.
  ASSERT_EQ(storage::RegisterStorageServices(locator_.Locator()), 0);
}

// A registry that refuses one removal does not stop the others, and the
// destructor throws nothing.
TEST_F(Construction, RefusedRemovalIsTracedAndTheRestGoesOn) {
  // Keep the facade module mapped so the refused object can be released
  // after the updater has freed its own hold on the module.
  const std::string module = fs::read_symlink("/proc/self/exe").parent_path() / "refresh_gate.so";
  void* keep = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr) << ::dlerror();
  Make();
  locator_.unregisterFailures[0x5C0A7F53u] = yra::kAccessDenied;
  updater_.reset();
  // The refused service stays beside the fixture's two storage services.
  EXPECT_EQ(locator_.ServiceIds(), (std::set<std::uint32_t>{0x5C0A7F53u, 0x6332D8FDu, 0x624D978Fu}));
  EXPECT_TRUE(locator_.FactoryIds().empty());
  auto line = locator_.FindTrace("cannot remove service");
  EXPECT_EQ(line.level, 300);
  EXPECT_EQ(line.text, "Updater: cannot remove service: 0x5c0a7f53: 0x80000045 (Access denied)");
  locator_.unregisterFailures.clear();
  // With the refusal lifted, this gives up the object while its code is still mapped, so it has to
  // come before dlclose.
  EXPECT_EQ(locator_.UnregisterService(0x5C0A7F53u), 0);
  ::dlclose(keep);
  ExpectNothingLeft();
}

// An object the registry would not give back still has its code in its
// module: the module outlives the updater, so releasing the object later is
// safe.
TEST_F(Construction, RefusedRemovalKeepsTheObjectsModuleLoaded) {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  Make();
  locator_.unregisterFailures[0x5C0A7F53u] = yra::kAccessDenied;
  // One refused object from each module, so both modules have to stay.
  locator_.unregisterFailures[0xF28A03B7u] = yra::kAccessDenied;
  updater_.reset();
  for (const char* name : {"refresh_gate.so", "refresh_info.so"}) {
    // RTLD_NOLOAD loads nothing: a handle comes back only if the module is still mapped. It also
    // adds a reference, which the dlclose below gives back.
    void* still = ::dlopen((folder / name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << name << " was freed while an object of it is registered";
    if (still != nullptr) ::dlclose(still);
  }
  auto line = locator_.FindTrace("module kept loaded: refresh_gate");
  EXPECT_EQ(line.level, 300);
  EXPECT_EQ(line.text, "Updater: module kept loaded: refresh_gate, objects of it may still be registered");
  EXPECT_EQ(locator_.FindTrace("module kept loaded: refresh_info").level, 300);
  locator_.unregisterFailures.clear();
  // Releasing the objects runs code of both modules.
  EXPECT_EQ(locator_.UnregisterService(0x5C0A7F53u), 0);
  EXPECT_EQ(locator_.UnregisterService(0xF28A03B7u), 0);
  ExpectNothingLeft();
}

// Refusals that leave nothing of a module behind keep nothing loaded.
TEST_F(Construction, RefusedStorageRemovalKeepsNoModule) {
  Make();
  // 101ec398 is not among the objects created from refresh_gate or refresh_info, so refusing it
  // gives no reason to keep either one.
  locator_.unregisterFailures[0x101EC398u] = yra::kAccessDenied;
  updater_.reset();
  // Level -1 stands for no matching trace line.
  EXPECT_EQ(locator_.FindTrace("module kept loaded").level, -1);
  locator_.unregisterFailures.clear();
  EXPECT_EQ(locator_.UnregisterService(0x101EC398u), 0);
  ExpectNothingLeft();
}

}  // namespace
