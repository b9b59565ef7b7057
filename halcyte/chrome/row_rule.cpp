/*
 * Walks the priority groups once, with `remaining` carrying unspent width from one group to the
 * next and `pool` dividing it within a group; results are stored by original index, so the sorting
 * leaves the output order alone.
 */
#include "halcyte/chrome/row_rule.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace halcyte {

std::vector<double> apportionRow(const std::vector<RowChild>& children, double spacing, double width) {
  std::vector<double> widths(children.size(), 0);
  if (children.empty()) return widths;
  double remaining = width - spacing * static_cast<double>(children.size() - 1);

  // Priorities from the highest down.
  std::map<int, std::vector<std::size_t>, std::greater<>> byPriority;
  for (std::size_t i = 0; i < children.size(); ++i) byPriority[children[i].priority].push_back(i);

  for (auto& [priority, members] : byPriority) {
    double lowerMinimums = 0;
    for (const auto& child : children) {
      if (child.priority < priority) lowerMinimums += child.minimum;
    }
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return children[a].maximum - children[a].minimum < children[b].maximum - children[b].minimum;
    });
    double pool = remaining - lowerMinimums;
    std::size_t left = members.size();
    for (std::size_t index : members) {
      const RowChild& child = children[index];
      // Width a child can't use goes back to the pool: with 866 left for a 40..200 strip and two
      // open spacers, the strip is offered 288.67, takes 200, and each spacer gets 333.
      double offer = pool / static_cast<double>(left--);
      // std::clamp needs ordered bounds, so a maximum below the minimum is raised to it.
      double taken = std::clamp(offer, child.minimum, std::max(child.minimum, child.maximum));
      widths[index] = taken;
      pool -= taken;
      remaining -= taken;
    }
  }
  return widths;
}

}  // namespace halcyte
