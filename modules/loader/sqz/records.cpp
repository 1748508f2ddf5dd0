// Shared references to unpacked records, counted by hand so that every block
// comes from the reader's allocator.
#include <new>

#include "loader/sqz/sqz.h"
#include "wutils/scope_free.h"

namespace zep_sqz {

FileRecordRef FileRecordRef::Make(ZEPAllocator* allocator) {
  void* record_block = ZEPAllocator_alloc(allocator, sizeof(FileRecord));
  if (record_block == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  // Holds the record block until line-up with the second allocation succeeds: if that one fails
  // and throws, the guard gives the first block back to the allocator.
  scope_free record_guard(record_block, allocator);
  void* ref_block = ZEPAllocator_alloc(allocator, sizeof(Block));
  if (ref_block == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  auto* block = static_cast<Block*>(ref_block);
  block->allocator = allocator;
  // This one count belongs to the reference returned below, which takes the block directly and so
  // adds none.
  block->count = 1;
  block->record = new (record_guard.release()) FileRecord(allocator);
  FileRecordRef ref;
  ref.block_ = block;
  return ref;
}

FileRecordRef::FileRecordRef(const FileRecordRef& other) : block_(other.block_) {
  if (block_ != nullptr) ++block_->count;
}

FileRecordRef& FileRecordRef::operator=(const FileRecordRef& other) {
  // References to the same block, self-assignment included, change nothing, so the count cannot
  // touch zero midway and free a record still in use.
  if (block_ != other.block_) {
    if (other.block_ != nullptr) ++other.block_->count;
    Release();
    block_ = other.block_;
  }
  return *this;
}

FileRecordRef::~FileRecordRef() { Release(); }

// Drops one count; the last one destroys the record. The allocator is copied out first because it
// is stored in the block that is freed.
void FileRecordRef::Release() {
  if (block_ == nullptr) return;
  Block* block = block_;
  block_ = nullptr;
  if (--block->count != 0) return;
  ZEPAllocator* allocator = block->allocator;
  block->record->~FileRecord();
  ZEPAllocator_free(allocator, block->record);
  ZEPAllocator_free(allocator, block);
}

}  // namespace zep_sqz
