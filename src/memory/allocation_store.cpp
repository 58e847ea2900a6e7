// The allocation container every schedule owns, with its lazily built index.
#include "zarn/memory/allocation_store.h"

namespace zarn {

void AllocationStoreIndex::add(std::size_t position, const Allocation& allocation) {
  const std::size_t tensor = allocation.tensor.value;
  if (by_tensor.size() <= tensor) by_tensor.resize(tensor + 1);
  by_tensor[tensor].push_back(position);
  if (allocation.is_resident()) {
    live_forever.push_back(position);
    ++live_forever_count;
    if (live_forever_by_tile && allocation.address < allocation.end()) {
      auto& tiles = *live_forever_by_tile;
      if (tiles.size() <= allocation.tile) tiles.resize(static_cast<std::size_t>(allocation.tile) + 1);
      tiles[allocation.tile].emplace_back(allocation.address, allocation.end());
    }
  } else {
    finite_by_live_until[allocation.live_until].push_back(position);
  }
  maximum_tensor = maximum_tensor ? std::max(*maximum_tensor, tensor) : tensor;
}

AllocationStoreIndex AllocationStoreIndex::build(const std::vector<Allocation>& values) {
  AllocationStoreIndex index;
  for (std::size_t i = 0; i < values.size(); ++i) index.add(i, values[i]);
  return index;
}

AllocationStore::AllocationStore(const AllocationStore& other) : values_(other.values_) {}

AllocationStore& AllocationStore::operator=(const AllocationStore& other) {
  if (this != &other) {
    values_ = other.values_;
    discard_index();
  }
  return *this;
}

AllocationStore::AllocationStore(AllocationStore&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  values_ = std::move(other.values_);
  index_ = std::move(other.index_);
  other.values_.clear();
}

AllocationStore& AllocationStore::operator=(AllocationStore&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = std::move(other.values_);
    index_ = std::move(other.index_);
    other.values_.clear();
  }
  return *this;
}

AllocationStore::~AllocationStore() = default;

std::vector<Allocation>& AllocationStore::values_mut() {
  discard_index();
  return values_;
}

void AllocationStore::push(Allocation allocation) {
  values_.push_back(allocation);
  std::lock_guard lock(mutex_);
  if (index_) index_->add(values_.size() - 1, values_.back());
}

void AllocationStore::append(AllocationStore& other) {
  if (&other == this) return;
  values_.reserve(values_.size() + other.values_.size());
  for (const Allocation& a : other.values_) push(a);
  other.values_.clear();
  std::lock_guard lock(other.mutex_);
  other.index_ = std::make_unique<AllocationStoreIndex>();
}

bool AllocationStore::has_index() const {
  std::lock_guard lock(mutex_);
  return index_ != nullptr;
}

void AllocationStore::discard_index() {
  std::lock_guard lock(mutex_);
  index_.reset();
}

}  // namespace zarn
