// The module's exports, factories and object counting.
#include <cstdio>
#include <set>

#include "load_fixture.h"

namespace loader_testing {
namespace {

using zep_engine::loader::IZepLoader;
using zep_engine::loader::IZepLoaderV2;

// Runs nm over the built module's dynamic symbol table and compares the defined names with the
// expected set, so any extra symbol that becomes visible fails the test just as a lost entry point
// does.
TEST(LoaderModuleExports, OnlyTheTwoEntryPointsAreExported) {
  std::string command = "nm -D --defined-only '";
  // The path goes to a shell inside single quotes, where a quote cannot be escaped. Each one
  // therefore closes the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
  for (const char* c = LOADER_MODULE_PATH; *c != 0; ++c) command += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
  command += "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto space = s.rfind(' ');
    const std::string name = s.substr(space + 1);
    // nm prints the type letter directly before the last space, as in "0000000000001139 T
    // yraGetObjectFactory", where this picks the T.
    const char type = space >= 2 ? s[space - 1] : '?';
    // Code, data, read-only, weak, unique and indirect symbols count as exports. Other letters,
    // such as A for absolute symbols, are passed over.
    if (type == 'T' || type == 'W' || type == 'D' || type == 'B' || type == 'V' || type == 'R' || type == 'u' ||
        type == 'i')
      names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"yraCanUnloadModule", "yraGetObjectFactory"}));
}

// Follows the module's unload answer through the life of each object: 0 when nothing is held, 1
// while a factory or a loader is alive.
TEST_F(LoaderTest, FactoriesByClassId) {
  FakeLocator locator;
  // The pointer starts as a non-null dummy, so the null check below proves that the refused call
  // wrote to it.
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(0x1);
  EXPECT_EQ(getFactory_(&locator, 0, &factory), yra::MakeResult(0x80000043));
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(canUnload_(), 0);

  ASSERT_EQ(getFactory_(&locator, zep_engine::loader::kClsidLoaderV1, &factory), 0);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(canUnload_(), 1);
  void* q = nullptr;
  EXPECT_EQ(factory->QueryInterface(yra::kIidObjectFactory, &q), 0);
  EXPECT_EQ(q, factory);
  // Gives back the reference taken by the successful query; the one from getFactory_ stays.
  factory->Release();
  EXPECT_EQ(factory->QueryInterface(0x12345678, &q), yra::kInterfaceNotSupported);
  EXPECT_EQ(q, nullptr);

  void* v1 = nullptr;
  ASSERT_EQ(factory->CreateInstance(&locator, IZepLoader::kIid, &v1), 0);
  ASSERT_NE(v1, nullptr);
  // With the factory gone, the loader alone has to keep the module busy.
  factory->Release();
  EXPECT_EQ(canUnload_(), 1);
  auto* loader = static_cast<IZepLoader*>(v1);
  EXPECT_EQ(loader->QueryInterface(IZepLoaderV2::kIid, &q), yra::kInterfaceNotSupported);
  EXPECT_EQ(q, nullptr);
  // A result of 0 shows that creation handed out exactly one reference and that the refused query
  // added none.
  EXPECT_EQ(loader->Release(), 0u);
  EXPECT_EQ(canUnload_(), 0);

  ASSERT_EQ(getFactory_(&locator, zep_engine::loader::kClsidLoaderV2, &factory), 0);
  void* plain = nullptr;
  // Interface id 0 asks for the plain object, which is queried for the V2 interface further down.
  ASSERT_EQ(factory->CreateInstance(&locator, 0, &plain), 0);
  void* wrong = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->CreateInstance(&locator, IZepLoader::kIid, &wrong), yra::kInterfaceNotSupported);
  EXPECT_EQ(wrong, nullptr);
  factory->Release();
  auto* object = static_cast<yra::IObject*>(plain);
  void* v2 = nullptr;
  ASSERT_EQ(object->QueryInterface(IZepLoaderV2::kIid, &v2), 0);
  EXPECT_EQ(v2, plain);
  // Two references are held on the same object here, one from CreateInstance and one from the
  // query, so it takes both releases to free it.
  static_cast<IZepLoaderV2*>(v2)->Release();
  object->Release();
  EXPECT_EQ(canUnload_(), 0);
  // The loader kept and released its services exactly once each.
  EXPECT_EQ(locator.refs(), 1u);
  EXPECT_EQ(locator.allocator.refs(), 1u);
  EXPECT_EQ(locator.tracer.refs(), 1u);
}

// The first pass takes away the allocator, the second the tracer. The factory is still handed out
// in both; the failure comes from CreateInstance, with the locator's own code.
TEST_F(LoaderTest, LocatorWithoutAllocatorOrTracerMakesNoLoader) {
  for (int missing = 0; missing < 2; ++missing) {
    FakeLocator locator;
    (missing == 0 ? locator.withAllocator : locator.withTracer) = false;
    yra::IObjectFactory* factory = nullptr;
    ASSERT_EQ(getFactory_(&locator, zep_engine::loader::kClsidLoaderV2, &factory), 0);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(&locator, IZepLoaderV2::kIid, &out), locator.missingCode) << missing;
    EXPECT_EQ(out, nullptr);
    // A locator without an allocator is answered with its code and nothing
    // is traced (its tracer would be there to trace into).
    if (missing == 0) {
      EXPECT_TRUE(locator.tracer.lines().empty()) << locator.tracer.lines().front().text;
    }
    factory->Release();
    // A half-built loader left behind by the failed creation would still be counted here.
    EXPECT_EQ(canUnload_(), 0);
    EXPECT_EQ(locator.allocator.refs(), 1u);
    EXPECT_EQ(locator.tracer.refs(), 1u);
  }
}

TEST_F(LoaderTest, LogLevelDecidesWhatTheModuleLoggerPasses) {
  FakeLocator locator;
  IZepLoaderV2* loader = Create<IZepLoaderV2>(zep_engine::loader::kClsidLoaderV2, locator);
  ASSERT_NE(loader, nullptr);
  // Nothing in this test creates that entry, so extraction fails and produces the messages to look
  // for.
  const std::u16string missing = U16((dir_ / "no-update").string());
  const std::u16string temp = U16(dir_.string());
  // The struct takes raw pointers into the two strings, which must stay alive and unchanged for
  // both calls.
  zep_engine::loader::EngineUpdatePaths paths{missing.c_str(), temp.c_str()};
  zep_engine::loader::IZepObjectHolder<zep_engine::IZEPEngineCompiler>* holder = nullptr;

  EXPECT_EQ(loader->SetLogLevel(-1), zep_engine::loader::kLoaderOk);
  EXPECT_EQ(loader->CreateZepEngineObjectHolderEx(&paths, &holder), yra::MakeResult(0xA0000003));
  // At level -1 this message is held back while the two below still get through; at level 7 the
  // same failure traces it as well.
  EXPECT_FALSE(locator.tracer.Has("Error when try unsqueeze"));
  EXPECT_TRUE(locator.tracer.Has("Error while extract plugin info from update", 300));
  EXPECT_TRUE(locator.tracer.Has("Error while extracting information from update", 300));

  EXPECT_EQ(loader->SetLogLevel(7), zep_engine::loader::kLoaderOk);
  EXPECT_EQ(loader->CreateZepEngineObjectHolderEx(&paths, &holder), yra::MakeResult(0xA0000003));
  EXPECT_TRUE(locator.tracer.Has("Error when try unsqueeze", 300));
  EXPECT_EQ(holder, nullptr);
  loader->SetLogLevel(3);
  loader->Release();
}

}  // namespace
}  // namespace loader_testing
