// The new-profile form on the offscreen platform: trimming, Create's
// enabling, Return and Escape, and the colour menu.

#include "halcyte/profile-windows/new_profile_form.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace halcyte {
namespace {

struct Recorded {
  std::vector<std::pair<std::string, std::optional<ProfileColor>>> created;
  int cancelled = 0;
};

std::unique_ptr<NewProfileForm> makeForm(Recorded& out, std::optional<ProfileColor> color = ProfileColor::teal) {
  auto form = std::make_unique<NewProfileForm>(
      color, [&out](std::string name, std::optional<ProfileColor> c) { out.created.emplace_back(name, c); },
      [&out] { ++out.cancelled; });
  form->show();
  return form;
}

// Only spaces and tabs at the ends go; a name of blanks cannot be created,
// not even by Return.
TEST(NewProfileForm, TrimsSpacesAndTabsAndNeedsANonBlankName) {
  struct Case {
    const char* typed;
    std::optional<std::string> created;  // none: Create stays disabled
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" \t ", std::nullopt},
      {"  Work  ", "Work"},
      {"\tHome Office\t", "Home Office"},
      {"a  b", "a  b"},
  };
  for (const auto& c : cases) {
    Recorded out;
    auto form = makeForm(out);
    form->nameField()->setText(QString::fromUtf8(c.typed));
    EXPECT_EQ(form->createButton()->isEnabled(), c.created.has_value()) << c.typed;
    QTest::keyClick(form->nameField(), Qt::Key_Return);
    if (!c.created) {
      EXPECT_TRUE(out.created.empty()) << c.typed;
      continue;
    }
    ASSERT_EQ(out.created.size(), 1u) << c.typed << ": one submit per Return";
    EXPECT_EQ(out.created[0].first, *c.created);
    EXPECT_EQ(out.created[0].second, ProfileColor::teal) << "the initial colour when left alone";
  }
  EXPECT_EQ(NewProfileForm::trimmedName("\n x \n"), "\n x \n") << "line breaks are not blanks here";
}

// The menu: "None", a divider, the eight colours in order; None creates a
// colourless profile. Escape cancels whatever the name holds.
TEST(NewProfileForm, ColourMenuAndEscape) {
  Recorded out;
  auto form = makeForm(out, std::nullopt);
  QComboBox* colors = form->colorPicker();
  ASSERT_EQ(colors->count(), 10);
  EXPECT_EQ(colors->itemText(0), "None");
  EXPECT_EQ(colors->itemData(1, Qt::AccessibleDescriptionRole).toString(), "separator");
  EXPECT_EQ(colors->itemText(2), "Blue");
  EXPECT_EQ(colors->itemText(9), "Gray");
  EXPECT_FALSE(form->color());
  form->setColor(ProfileColor::pink);
  EXPECT_EQ(form->color(), ProfileColor::pink);
  colors->setCurrentIndex(0);
  form->setName("Work");
  form->createButton()->click();
  ASSERT_EQ(out.created.size(), 1u);
  EXPECT_FALSE(out.created[0].second);

  QTest::keyClick(form->nameField(), Qt::Key_Escape);
  EXPECT_EQ(out.cancelled, 1);
  form->cancelButton()->click();
  EXPECT_EQ(out.cancelled, 2);
  EXPECT_EQ(out.created.size(), 1u);
}

}  // namespace
}  // namespace halcyte
