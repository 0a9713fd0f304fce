// SPDX-License-Identifier: GPL-3.0-or-later
#include "TreeIndex.h"

namespace keyfern {

TreeIndex::TreeIndex(const std::string& root, TreeMap&& map) : root_(root) {
  std::size_t total = 1;
  for (const auto& [dir, children] : map) total += children.size();
  nodes_.reserve(total);
  nodes_.push_back({root, lowerName(LastElement(root)), 0, -1, 1, 0, true});
  nodes_[0].nameAt = static_cast<std::uint32_t>(root.size() - LastElement(root).size());
  // Breadth-first: a node's children are appended together when the node is reached.
  for (std::size_t id = 0; id < nodes_.size(); ++id) {
    nodes_[id].first = static_cast<std::int32_t>(nodes_.size());
    if (!nodes_[id].branch) continue;  // files have no list: no need to look
    auto it = map.find(nodes_[id].path);
    if (it == map.end()) continue;
    nodes_[id].count = static_cast<std::int32_t>(it->second.size());
    for (std::string& child : it->second) {
      const std::string_view name = LastElement(child);
      Node n{};
      n.nameAt = static_cast<std::uint32_t>(child.size() - name.size());
      n.lower = lowerName(name);
      n.parent = static_cast<std::int32_t>(id);
      n.branch = map.contains(child);
      n.path = std::move(child);
      nodes_.push_back(std::move(n));
    }
    map.erase(it);
  }
  nodes_.shrink_to_fit();
}

std::string_view TreeIndex::name(std::int32_t id) const {
  const Node& n = node(id);
  return std::string_view(n.path).substr(n.nameAt);
}

TreeIndex::View TreeIndex::fullView() const {
  View v;
  v.index_ = this;
  return v;
}

TreeIndex::View TreeIndex::filter(std::string_view query) const {
  if (query.empty() || nodes_.empty()) return fullView();
  const std::string q = lowerName(query);
  const std::size_t n = nodes_.size();
  std::vector<std::uint8_t> vis(n, 0);
  vis[0] = 1;
  for (std::size_t id = 1; id < n; ++id) {
    if (nodes_[id].lower.find(q) == std::string::npos) continue;
    // Ancestors have smaller numbers; stop at the first one already marked.
    for (std::int32_t a = static_cast<std::int32_t>(id); a >= 0 && !vis[static_cast<std::size_t>(a)]; a = nodes_[static_cast<std::size_t>(a)].parent) {
      vis[static_cast<std::size_t>(a)] = 1;
    }
  }
  View v;
  v.index_ = this;
  v.filtered_ = true;
  v.start_.assign(n, 0);
  v.count_.assign(n, 0);
  v.row_.assign(n, -1);
  v.ids_.reserve(n);
  for (std::size_t id = 0; id < n; ++id) {
    if (!vis[id]) continue;
    const Node& nd = nodes_[id];
    v.start_[id] = static_cast<std::int32_t>(v.ids_.size());
    std::int32_t rows = 0;
    for (std::int32_t c = nd.first; c < nd.first + nd.count; ++c) {
      if (!vis[static_cast<std::size_t>(c)]) continue;
      v.row_[static_cast<std::size_t>(c)] = rows++;
      v.ids_.push_back(c);
    }
    v.count_[id] = rows;
  }
  v.row_[0] = 0;
  return v;
}

std::int32_t TreeIndex::View::childCount(std::int32_t id) const {
  if (!index_ || id < 0 || id >= index_->size()) return 0;
  if (!filtered_) return index_->node(id).count;
  return count_[static_cast<std::size_t>(id)];
}

std::int32_t TreeIndex::View::child(std::int32_t id, std::int32_t row) const {
  if (row < 0 || row >= childCount(id)) return -1;
  if (!filtered_) return index_->node(id).first + row;
  return ids_[static_cast<std::size_t>(start_[static_cast<std::size_t>(id)] + row)];
}

std::int32_t TreeIndex::View::row(std::int32_t id) const {
  if (!index_ || id < 0 || id >= index_->size()) return -1;
  if (filtered_) return row_[static_cast<std::size_t>(id)];
  if (id == 0) return 0;
  return id - index_->node(index_->node(id).parent).first;
}

std::size_t TreeIndex::memoryBytes() const {
  std::size_t bytes = sizeof(*this) + nodes_.capacity() * sizeof(Node) + root_.capacity();
  // Strings longer than the small-string buffer keep their text on the heap.
  const auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  for (const Node& n : nodes_) bytes += heap(n.path) + heap(n.lower);
  return bytes;
}

}  // namespace keyfern
