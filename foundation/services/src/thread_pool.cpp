/*
 * Wraps a thread pool service reached through a locator and turns its result codes into
 * exceptions. Create comes first: it acquires a pool and starts it, and the task and settings
 * calls throw kNotInitialized while there is no pool. ThreadPoolTask works in the opposite
 * direction, turning exceptions from its Body into a result code for whoever runs it.
 */
#include <yra/thread_pool.h>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/service_registry.h>

namespace qm_sdk {
namespace {

constexpr char kSource[] = "thread_pool";

void Check(yra::result_t rc, int line) {
  if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, line, rc);
}

void Check(yra::result_t rc, int line, const char* message) {
  if (yra::Failed(rc)) throw yra::CheckResultFailedException(kSource, line, message, rc);
}

}  // namespace

ThreadPool::ThreadPool(yra::IServiceLocator* locator) noexcept : locator_(locator) {
  if (locator_ != nullptr) locator_->AddRef();
}

ThreadPool::~ThreadPool() {
  if (pool_ != nullptr) pool_->Release();
  if (locator_ != nullptr) locator_->Release();
}

// Goes from the locator to the factory registry, from there to the pool factory and then to the
// pool, returning the first failure as a code instead of throwing.
yra::result_t ThreadPool::AcquirePool() noexcept {
  if (locator_ == nullptr) return yra::kInvalidArgument;
  yra::ref_ptr<yra::IObjectFactoryRegistry> registry;
  // A service that answers yes without handing anything out is refused
  // with 0x80000040 instead of being called through a null pointer.
  yra::result_t rc = locator_->GetInterface(yra::IObjectFactoryRegistry::kIid, 0, registry.put_void());
  if (yra::Succeeded(rc) && !registry) rc = yra::kUnexpected;
  if (yra::Failed(rc)) return rc;
  yra::ref_ptr<yra::IObjectFactory> factory;
  rc = registry->GetFactory(yra::IThreadPool::kClassId, factory.put());
  if (yra::Succeeded(rc) && !factory) rc = yra::kUnexpected;
  if (yra::Failed(rc)) return rc;
  yra::IThreadPool* pool = nullptr;
  rc = factory->CreateInstance(locator_, yra::IThreadPool::kIid, reinterpret_cast<void**>(&pool));
  if (yra::Succeeded(rc) && pool == nullptr) rc = yra::kUnexpected;
  // The old pool is released once its replacement is in hand, so a failed attempt keeps the pool
  // already held.
  if (yra::Succeeded(rc)) {
    if (pool_ != nullptr) pool_->Release();
    pool_ = pool;
  }
  return rc;
}

void ThreadPool::Create() {
  // Throws unless a pool was acquired, which is why the next line can use pool_ without a test.
  Check(AcquirePool(), 54);
  Check(pool_->Start(0, 0), 55);
}

void ThreadPool::ChangeSettings(const ThreadPoolSettings& settings) {
  // The record is read before it is changed, so a field not overwritten below goes back as the
  // service reported it.
  yra::ThreadPoolServiceSettings record{};
  Check(pool_ != nullptr ? pool_->GetSettings(&record) : yra::kNotInitialized, 61);
  record.queueLimit = settings.queueLimit;
  record.maxThreads = settings.maxThreads;
  record.idleTimeoutMs = settings.third;
  Check(pool_->SetSettings(&record), 65, "Error changing thread pool settings");
}

void ThreadPool::AddTask(yra::IThreadPoolTask* task) {
  Check(pool_ != nullptr ? pool_->AddTask(task, 0) : yra::kNotInitialized, 78,
        "Error adding new task to thread pool");
}

void ThreadPool::WaitTask(yra::IThreadPoolTask* task) {
  Check(pool_ != nullptr ? pool_->Wait(task) : yra::kNotInitialized, 83);
}

void ThreadPool::CancelTask(yra::IThreadPoolTask* task) {
  Check(pool_ != nullptr ? pool_->Cancel(task) : yra::kNotInitialized, 88);
}

void ThreadPool::WaitAll() { Check(pool_ != nullptr ? pool_->WaitAll() : yra::kNotInitialized, 93); }

void ThreadPool::CancelAll() {
  Check(pool_ != nullptr ? pool_->CancelAll() : yra::kNotInitialized, 98);
}

// The cast fixes which base address the void pointer carries; a caller must convert it back to
// that same type. An unknown id gives null.
void* ThreadPoolTask::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == yra::IThreadPoolTask::kIid)
    return static_cast<yra::IThreadPoolTask*>(this);
  return nullptr;
}

// The catch keeps an exception from Body out of the thread that runs the task; the code returned
// by the tracing call becomes the task's result.
yra::result_t ThreadPoolTask::Run() {
  try {
    Body();
    return yra::kOk;
  } catch (...) {
    return yra::TraceCurrentException(tracer_.get(), "Error in thread pool task: ");
  }
}

}  // namespace qm_sdk
