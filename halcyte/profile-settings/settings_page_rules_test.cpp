/*
 * Exercises the page rules as plain function calls, without a widget, model or window. The
 * phishing and WARP rules run from tables that pair inputs with an outcome, and the inputs
 * streamed after each check identify the failing row. The rules with few combinations are called
 * one by one in the last test.
 */
#include "halcyte/profile-settings/settings_page_rules.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(SettingsPageRules, PhishingNeedsPersistenceAndConsent) {
  using O = PhishingRuleOutcome;
  struct Row {
    bool on, persistent, callback, consent;
    O outcome;
  };
  // Columns are the new switch value, the three PhishingRuleInputs fields in declaration order,
  // and the outcome. The inputs are brace-filled by position from bools, so reordering that
  // struct's fields would swap their meaning here and still compile.
  const Row rows[] = {
      {false, false, false, false, O::keep},   {false, true, true, false, O::keep},
      {true, false, true, true, O::askPersistence},  // persistence comes first, even with consent
      {true, false, false, false, O::askPersistence}, {true, true, true, true, O::keep},
      {true, true, false, true, O::keep},      {true, true, true, false, O::askConsent},
      {true, true, false, false, O::refuse},  // no way to ask: never on without consent
  };
  for (const auto& row : rows) {
    EXPECT_EQ(phishingRule(row.on, {row.persistent, row.callback, row.consent}), row.outcome)
        << row.on << row.persistent << row.callback << row.consent;
  }
}

TEST(SettingsPageRules, WarpNeedsItsTermsThenChecksMemory) {
  using O = WarpRuleOutcome;
  struct Row {
    VPNMode mode;
    bool callback, accepted;
    std::optional<std::int64_t> memory;
    O outcome;
  };
  // Kinds other than WARP stand whatever the terms or memory say. Among the accepted WARP rows
  // only a memory of 1 leads to confirmMemory: unset and 0 keep the kind just as 2 and 4 do, so a
  // plain "below 2" test would fail on the 0 row.
  const Row rows[] = {
      {VPNMode::wireGuard, false, false, 1, O::keep},
      {VPNMode::none, true, false, 1, O::keep},
      {VPNMode::cloudflareWarp, true, false, 1, O::askTerms},
      {VPNMode::cloudflareWarp, false, false, std::nullopt, O::refuse},
      {VPNMode::cloudflareWarp, true, true, 1, O::confirmMemory},
      {VPNMode::cloudflareWarp, false, true, 1, O::confirmMemory},
      {VPNMode::cloudflareWarp, true, true, std::nullopt, O::keep},
      {VPNMode::cloudflareWarp, true, true, 0, O::keep},
      {VPNMode::cloudflareWarp, true, true, 2, O::keep},
      {VPNMode::cloudflareWarp, true, true, 4, O::keep},
  };
  for (const auto& row : rows) {
    // The -1 stands for unset memory in the failure text, which keeps that row distinct from the
    // one with 0.
    EXPECT_EQ(warpRule(row.mode, {row.callback, row.accepted, row.memory}), row.outcome)
        << int(row.mode) << row.callback << row.accepted << row.memory.value_or(-1);
  }
}

TEST(SettingsPageRules, NativeTabsEncryptionAndNotices) {
  EXPECT_EQ(nativeTabsRule(true, true), NativeTabsRuleOutcome::askDisableNativeTabs);
  EXPECT_EQ(nativeTabsRule(true, false), NativeTabsRuleOutcome::enable);
  EXPECT_EQ(nativeTabsRule(false, true), NativeTabsRuleOutcome::disable);

  EXPECT_TRUE(encryptionToggleEnabled(false, true)) << "no disk to delete";
  EXPECT_TRUE(encryptionToggleEnabled(true, false));
  EXPECT_FALSE(encryptionToggleEnabled(true, true)) << "the disk is in use";
  EXPECT_TRUE(encryptionNeedsConfirmation(true));
  EXPECT_FALSE(encryptionNeedsConfirmation(false));

  EXPECT_TRUE(showsAutomationNotice(true, false));
  EXPECT_FALSE(showsAutomationNotice(true, true));
  EXPECT_FALSE(showsAutomationNotice(false, false));

  EXPECT_FALSE(proxyActive("proxy", 0));
  EXPECT_FALSE(proxyActive("", 80));
  EXPECT_TRUE(proxyActive("proxy", 80));
  EXPECT_TRUE(proxyActive(" ", 1)) << "tested as stored";
  EXPECT_FALSE(proxyActive("proxy", -5));
}

}  // namespace
}  // namespace halcyte
