// SPDX-License-Identifier: GPL-3.0-or-later
// The loaded vault tree in a flat, read-only form, and its filtered views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TreeData.h"

namespace keyfern {

// Nodes are numbered breadth-first from the root (0), so the children of a node are
// one contiguous run of numbers in their sorted order. Built once per load; searching
// reads it without changing it.
class TreeIndex {
 public:
  struct Node {
    std::string path;
    std::string lower;      // lower-cased last element, the search key
    std::uint32_t nameAt;   // offset of the last element in path
    std::int32_t parent;    // -1 for the root
    std::int32_t first;     // first child's number
    std::int32_t count;     // number of children
    bool branch;            // a folder (it has a list, possibly empty)
  };

  // The children of a node in a view; `row` gives each node's row below its parent.
  class View {
   public:
    std::int32_t childCount(std::int32_t id) const;
    std::int32_t child(std::int32_t id, std::int32_t row) const;  // -1 when out of range
    std::int32_t row(std::int32_t id) const;                       // -1 when not visible
    bool visible(std::int32_t id) const { return row(id) >= 0; }
    bool full() const { return index_ && !filtered_; }

   private:
    friend class TreeIndex;
    const TreeIndex* index_ = nullptr;
    bool filtered_ = false;
    std::vector<std::int32_t> start_, count_, ids_, row_;
  };

  TreeIndex() = default;  // no vault: a root without children
  // Takes the map's strings; root is the map's key of the vault root.
  TreeIndex(const std::string& root, TreeMap&& map);

  std::int32_t size() const { return static_cast<std::int32_t>(nodes_.size()); }
  const Node& node(std::int32_t id) const { return nodes_[static_cast<size_t>(id)]; }
  std::string_view name(std::int32_t id) const;
  const std::string& rootPath() const { return root_; }

  // Every node; no copies.
  View fullView() const;
  // The nodes whose last element contains query (case-insensitive), with all their
  // ancestors; a visible folder keeps only its visible children. An empty query
  // gives the full view.
  View filter(std::string_view query) const;

  // Bytes held by the index: nodes, their strings' heap storage.
  std::size_t memoryBytes() const;

 private:
  std::string root_;
  std::vector<Node> nodes_;
};

}  // namespace keyfern
