// The host's graphics factory never runs the renderer's capability probe: it
// reads the answer kept from the probe run in the background, counting "not
// known yet" as no renderer, and follows the preference at each call.

#include "SandboxEngine/gpu/renderer_capability.h"

#include <gtest/gtest.h>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "testing/fake_main_executor.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

TEST(RendererCapability, TheHostFactoryFollowsTheKeptAnswerAndThePreference) {
  RendererCapability::resetForTest();
  testing::FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  auto factory = HostGraphicsSessionFactory::forHost(defaults, executor);

  EXPECT_FALSE(factory->available()) << "no answer yet: no renderer";
  auto made = factory->create(1280, 800, 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no GPU renderer backend on this host");

  bool heard = false;
  RendererCapability::whenKnown([&](bool available) { heard = available; });
  RendererCapability::probeInBackground(executor, [] { return true; });
  RendererCapability::probeInBackground(executor, [] { return false; });  // runs once
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return RendererCapability::known().has_value();
  }));
  EXPECT_TRUE(heard);
  EXPECT_TRUE(factory->available());
  defaults.set(MetalRendererPreference::defaultsKey, false);
  EXPECT_FALSE(factory->available()) << "the preference is read at each call";
  RendererCapability::resetForTest();
}

}  // namespace
}  // namespace halcyte
