// The descriptive labels a kernel command carries for profiles and reports.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

/// Text labels by name, in name order with unique names: what a
/// `std::map<std::string, std::string>` holds, kept in one sorted block.
/// Tens of thousands of commands a layer carry a handful of labels each; a
/// tree would allocate a node per label, this allocates once per command.
///
/// Invariant: entries are sorted by name and no two share one. Iterators give
/// mutable access for the values; a name must never be changed through one.
///
///   CommandMetadata m{{"row_start", "4"}, {"label", "affine LayerNorm"}};
///   m["layer"] = "2";  // m iterates label, layer, row_start
class CommandMetadata {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  CommandMetadata() = default;
  /// As `std::map`'s: a repeated name keeps its first value.
  CommandMetadata(std::initializer_list<value_type> entries) : entries_(entries) { normalise(); }
  /// Takes over a map's entries (already in order).
  CommandMetadata(const std::map<std::string, std::string>& entries)  // NOLINT(google-explicit-constructor)
      : entries_(entries.begin(), entries.end()) {}

  [[nodiscard]] size_type size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  [[nodiscard]] iterator begin() noexcept { return entries_.begin(); }
  [[nodiscard]] iterator end() noexcept { return entries_.end(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }

  [[nodiscard]] iterator find(std::string_view name) { return entries_.begin() + index_of(name); }
  [[nodiscard]] const_iterator find(std::string_view name) const { return entries_.begin() + index_of(name); }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != end(); }
  /// The value of `name`; throws `std::out_of_range` without it, as `std::map::at`.
  [[nodiscard]] const std::string& at(std::string_view name) const {
    const auto it = find(name);
    if (it == end()) throw std::out_of_range("CommandMetadata::at");
    return it->second;
  }
  /// The value of `name`, added empty in its place when missing.
  std::string& operator[](std::string_view name) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), name, before);
    if (it != entries_.end() && it->first == name) return it->second;
    return entries_.insert(it, value_type{std::string(name), std::string()})->second;
  }

  friend bool operator==(const CommandMetadata&, const CommandMetadata&) = default;
  friend bool operator==(const CommandMetadata& a, const std::map<std::string, std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const value_type& x, const auto& y) { return x.first == y.first && x.second == y.second; });
  }

 private:
  static bool before(const value_type& entry, std::string_view name) { return entry.first < name; }

  /// The position of `name`, or `size()` without it.
  [[nodiscard]] std::ptrdiff_t index_of(std::string_view name) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), name, before);
    return (it != entries_.end() && it->first == name ? it : entries_.end()) - entries_.begin();
  }

  /// Sorts by name, keeping the first of equal names. An insertion sort:
  /// stable, without the buffer std::stable_sort allocates, and fast on the
  /// few labels a command has.
  void normalise() {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto place = std::upper_bound(entries_.begin(), it, *it,
                                          [](const value_type& x, const value_type& y) { return x.first < y.first; });
      std::rotate(place, it, it + 1);
    }
    const auto same_name = [](const value_type& x, const value_type& y) { return x.first == y.first; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_name), entries_.end());
  }

  std::vector<value_type> entries_;
};

}  // namespace zarn
