#pragma once

// MediaDeviceBackend with scripted device lists, as the platform would
// report them (unreadable entries included), and a count of the queries.

#include <map>
#include <vector>

#include "halcyte/media/media_device.h"

namespace halcyte::testing {

class FakeMediaDeviceBackend final : public MediaDeviceBackend {
 public:
  std::vector<Entry> devices(Kind kind) override {
    ++queries[kind];
    return lists[kind];
  }

  std::map<Kind, std::vector<Entry>> lists;
  std::map<Kind, int> queries;
};

}  // namespace halcyte::testing
