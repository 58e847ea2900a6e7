// Memory policies and the named SRAM map of the Tovek tile.
#include "zarn/memory/memory_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zarn/support/try.h"

namespace zarn {
namespace {
/// The highest allocatable limit of the Tovek SRAM map.
constexpr std::uint32_t kTovekSramLimit = 0xE8000;
}  // namespace

// Returns true only for a non-empty span with no repeated region. Each element is searched for
// among the ones before it, so {A, B, A} fails when index 2 finds A at index 0. An empty span also
// returns false, so tovek rejects an empty region list with its bounds error.
bool unique_tovek_regions(std::span<const TovekMemoryRegion> regions) noexcept {
  if (regions.empty()) return false;
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (std::find(regions.begin(), regions.begin() + static_cast<std::ptrdiff_t>(i), regions[i]) !=
        regions.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

// Pairs a MemoryArena::high resident arena with a MemoryArena::low transient arena over the same
// base..limit. validate is not called, so inverted bounds come back unchecked.
MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  policy.resident = {MemoryArena::high(base, limit)};
  policy.transient = {MemoryArena::low(base, limit)};
  return policy;
}

// Builds one arena per listed region, in the order given: High placement for resident regions and
// Low for transient ones. allocate_from_occupied_arenas takes the first arena in that order with
// room, so the span order is the allocator's order of preference.
Result<MemoryPolicy> MemoryPolicy::tovek(std::uint32_t allocatable_base, std::uint32_t allocatable_limit,
                                         std::span<const TovekMemoryRegion> resident_regions,
                                         std::span<const TovekMemoryRegion> transient_regions) {
  // The allocatable window must start below TOVEK_INTERLEAVED_MEMORY_BASE and end above
  // TOVEK_INTERLEAVED_MEMORY_LIMIT, without passing kTovekSramLimit. Empty or duplicated region
  // lists also fail here, with the same message.
  if (allocatable_base >= TOVEK_INTERLEAVED_MEMORY_BASE || allocatable_limit <= TOVEK_INTERLEAVED_MEMORY_LIMIT ||
      allocatable_limit > kTovekSramLimit || !unique_tovek_regions(resident_regions) ||
      !unique_tovek_regions(transient_regions)) {
    return memory_error("invalid allocatable TOVEK SRAM bounds");
  }
  MemoryPolicy policy;
  for (const TovekMemoryRegion region : resident_regions) {
    policy.resident.push_back(arena(region, allocatable_base, allocatable_limit, MemoryPlacement::High));
  }
  for (const TovekMemoryRegion region : transient_regions) {
    policy.transient.push_back(arena(region, allocatable_base, allocatable_limit, MemoryPlacement::Low));
  }
  ZARN_TRY(policy.validate());
  return policy;
}

// Needs at least one arena in each list, and each arena non-empty. An arena with base == limit
// fails just as an inverted one does.
Result<void> MemoryPolicy::validate() const {
  const auto valid = [](const MemoryArena& a) { return a.base < a.limit; };
  if (resident.empty() || transient.empty() || !std::all_of(resident.begin(), resident.end(), valid) ||
      !std::all_of(transient.begin(), transient.end(), valid)) {
    return memory_error("invalid tile-memory policy");
  }
  return {};
}

// Leaves this policy untouched. The counts sit behind a shared pointer to a const vector, so
// nothing can change them through the returned policy.
MemoryPolicy MemoryPolicy::with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const {
  MemoryPolicy copy = *this;
  copy.projected_resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(std::move(bytes));
  return copy;
}

// Each list has its own shared pointer and mutex. The const member functions lock and change the
// lists through these pointers, so a const template still records decisions.
ResidentPlacementTemplate::ResidentPlacementTemplate()
    : decisions_(std::make_shared<LockedList<ResidentPlacementDecision>>()),
      owner_decisions_(std::make_shared<LockedList<ResidentOwnerDecision>>()) {}

// Copies each list, under its own lock, into a template with fresh lists. Appends made later
// through this template do not reach the snapshot.
ResidentPlacementTemplate ResidentPlacementTemplate::snapshot() const {
  ResidentPlacementTemplate copy;
  copy.decisions_->items = decisions();
  copy.owner_decisions_->items = owner_decisions();
  return copy;
}

// Concatenates the rotation of each GEMM decision, in order, with the tile of each owner decision:
// rotations {2, 0} and owner tiles {5} give {2, 0, 5}. The two locks are taken one after the
// other, never together.
std::vector<std::uint16_t> ResidentPlacementTemplate::rotation_signature() const {
  std::vector<std::uint16_t> signature;
  {
    const std::lock_guard lock(decisions_->mutex);
    signature.reserve(decisions_->items.size());
    for (const ResidentPlacementDecision& d : decisions_->items) signature.push_back(d.rotation);
  }
  const std::lock_guard lock(owner_decisions_->mutex);
  for (const ResidentOwnerDecision& d : owner_decisions_->items) signature.push_back(d.tile);
  return signature;
}

std::vector<ResidentPlacementDecision> ResidentPlacementTemplate::decisions() const {
  const std::lock_guard lock(decisions_->mutex);
  return decisions_->items;
}

std::vector<ResidentOwnerDecision> ResidentPlacementTemplate::owner_decisions() const {
  const std::lock_guard lock(owner_decisions_->mutex);
  return owner_decisions_->items;
}

std::size_t ResidentPlacementTemplate::decision_count() const {
  const std::lock_guard lock(decisions_->mutex);
  return decisions_->items.size();
}

std::size_t ResidentPlacementTemplate::owner_decision_count() const {
  const std::lock_guard lock(owner_decisions_->mutex);
  return owner_decisions_->items.size();
}

// An index past the end yields nullopt rather than a read past the list.
std::optional<ResidentPlacementDecision> ResidentPlacementTemplate::decision_at(std::size_t index) const {
  const std::lock_guard lock(decisions_->mutex);
  if (index >= decisions_->items.size()) return std::nullopt;
  return decisions_->items[index];
}

std::optional<ResidentOwnerDecision> ResidentPlacementTemplate::owner_decision_at(std::size_t index) const {
  const std::lock_guard lock(owner_decisions_->mutex);
  if (index >= owner_decisions_->items.size()) return std::nullopt;
  return owner_decisions_->items[index];
}

// Appends only when index equals the current size, so decisions land in cursor order. With three
// recorded, index 3 is appended and index 4 returns false, leaving the list unchanged.
bool ResidentPlacementTemplate::append_decision_at(std::size_t index, ResidentPlacementDecision decision) const {
  const std::lock_guard lock(decisions_->mutex);
  if (decisions_->items.size() != index) return false;
  decisions_->items.push_back(std::move(decision));
  return true;
}

bool ResidentPlacementTemplate::append_owner_decision_at(std::size_t index, ResidentOwnerDecision decision) const {
  const std::lock_guard lock(owner_decisions_->mutex);
  if (owner_decisions_->items.size() != index) return false;
  owner_decisions_->items.push_back(decision);
  return true;
}

void ResidentPlacementTemplate::replace_decisions(std::vector<ResidentPlacementDecision> decisions) const {
  const std::lock_guard lock(decisions_->mutex);
  decisions_->items = std::move(decisions);
}

void ResidentPlacementTemplate::replace_owner_decisions(std::vector<ResidentOwnerDecision> decisions) const {
  const std::lock_guard lock(owner_decisions_->mutex);
  owner_decisions_->items = std::move(decisions);
}

void ResidentPlacementTemplate::clear() const {
  {
    const std::lock_guard lock(decisions_->mutex);
    decisions_->items.clear();
  }
  const std::lock_guard lock(owner_decisions_->mutex);
  owner_decisions_->items.clear();
}

Result<MemoryPolicy> MemoryPolicy::replay_resident_placement(
    const ResidentPlacementTemplate& placement_template) const {
  return replay_resident_placement_instance(placement_template, 0, 1);
}

// Returns a copy of this policy carrying a Replay session over the template. The template must
// hold at least one decision of either kind, and instance must lie in 0 .. repetitions - 1:
// repetitions 3 allows instances 0, 1 and 2.
Result<MemoryPolicy> MemoryPolicy::replay_resident_placement_instance(
    const ResidentPlacementTemplate& placement_template, std::size_t instance, std::size_t repetitions) const {
  if (placement_template.decision_count() == 0 && placement_template.owner_decision_count() == 0) {
    return memory_error("cannot replay an empty resident placement template");
  }
  if (repetitions == 0 || instance >= repetitions) {
    return memory_error("resident placement replay instance is out of range");
  }
  MemoryPolicy copy = *this;
  ResidentPlacementSession session;
  session.placement_template = placement_template;
  session.mode = ResidentPlacementMode::Replay;
  session.allocation_start = 0;
  session.repetitions = repetitions;
  session.instance = instance;
  copy.resident_placement_session = std::move(session);
  return copy;
}

// Without a session, preferred is returned as is. With one, each call takes the next owner index.
// Record mode stores (key, preferred) there and returns preferred. Any other mode reads the
// decision recorded at that index, requires the same key, and returns the recorded tile rotated by
// this instance's share of the tiles.
Result<std::uint16_t> MemoryPolicy::select_repeated_resident_owner(const ResidentOwnerKey& key,
                                                                   std::uint16_t tile_count,
                                                                   std::uint16_t preferred) const {
  if (tile_count == 0 || preferred >= tile_count) return memory_error("resident owner selection has an invalid tile");
  if (!resident_placement_session) return preferred;
  const ResidentPlacementSession& session = *resident_placement_session;
  // The relaxed fetch_add gives each call its own index, even across threads. The index is spent
  // even if the call then fails.
  const std::size_t index = session.owner_cursor->fetch_add(1, std::memory_order_relaxed);
  if (session.mode == ResidentPlacementMode::Record) {
    if (!session.placement_template.append_owner_decision_at(index, ResidentOwnerDecision{key, preferred})) {
      return memory_error("resident owner template was recorded out of order");
    }
    return preferred;
  }
  const std::optional<ResidentOwnerDecision> recorded = session.placement_template.owner_decision_at(index);
  if (!recorded)
    return memory_error(fmt::format("resident placement instance has an unexpected owner at index {}", index));
  if (recorded->key != key) {
    return memory_error(fmt::format("resident owner {} changed from {} to {}", index, recorded->key, key));
  }
  // The instance's share of the tiles; repetitions is at least 1 in a replaying session.
  const auto product = checked::mul<std::size_t>(session.instance, tile_count);
  if (!product || session.repetitions == 0) return memory_error("resident owner distribution index overflow");
  const std::size_t offset = *product / session.repetitions;
  // Example: tile_count 8, repetitions 3, instance 2 and recorded tile 5 give product 16, offset
  // 16 / 3 = 5, and tile (5 + 5) % 8 = 2. Instances 0, 1 and 2 get offsets 0, 2 and 5.
  return static_cast<std::uint16_t>((offset % tile_count + recorded->tile) % tile_count);
}

// Succeeds when there is no session. Otherwise both cursors must equal the template's counts, so
// an instance that used more or fewer GEMM or owner decisions than were recorded fails, e.g.
// "consumed 3/1 GEMM/owner decisions, expected 4/1".
Result<void> MemoryPolicy::finish_resident_placement() const {
  if (!resident_placement_session) return {};
  const ResidentPlacementSession& session = *resident_placement_session;
  const std::size_t gemms = session.cursor->load(std::memory_order_relaxed);
  const std::size_t owners = session.owner_cursor->load(std::memory_order_relaxed);
  const std::size_t recorded_gemms = session.placement_template.decision_count();
  const std::size_t recorded_owners = session.placement_template.owner_decision_count();
  if (gemms == recorded_gemms && owners == recorded_owners) return {};
  return memory_error(fmt::format("resident placement instance consumed {}/{} GEMM/owner decisions, expected {}/{}",
                                  gemms, owners, recorded_gemms, recorded_owners));
}

}  // namespace zarn
