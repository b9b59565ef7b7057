// The Profiles window's content on the offscreen platform: the search, the
// ticks across searches, Select All, pruning on a version change, the kind
// texts and the empty list.

#include "halcyte/profile-windows/profile_picker_view.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include "halcyte/profile-windows/profile_editor_test_support.h"
#include "halcyte/profile-windows/profile_row_delegate.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/profile_text.h"

namespace halcyte {
namespace {

struct ProfilesWindow : testing::ProfileEditorFixture {
  std::set<UUID> open;
  std::vector<std::set<UUID>> deletes;
  std::vector<UUID> edits, opens;
  std::unique_ptr<ProfilePickerView> view;

  void makeView() {
    ProfilePickerView::Callbacks callbacks;
    callbacks.isUnavailable = [this](const UUID& id) { return open.count(id) > 0; };
    callbacks.onOpen = [this](const UUID& id) { opens.push_back(id); };
    callbacks.onEdit = [this](const UUID& id) { edits.push_back(id); };
    callbacks.onNew = [] {};
    callbacks.onDelete = [this](const std::set<UUID>& ids) { deletes.push_back(ids); };
    view = std::make_unique<ProfilePickerView>(state, std::move(callbacks));
    view->resize(700, 560);
    view->show();
  }
  void TearDown() override {
    view.reset();
    ProfileEditorFixture::TearDown();
  }
  std::vector<QString> visibleNames() const {
    std::vector<QString> out;
    for (auto& row : view->model().rows()) out.push_back(row.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool showsEmpty() const { return view->emptyView()->isVisible(); }
};

// The query is matched case-insensitively anywhere in the name, untrimmed;
// comments are not searched; no match shows the empty content until cleared.
TEST_F(ProfilesWindow, SearchFiltersByNameOnly) {
  makeEmptyStore();
  state->profileManager().createProfile("WORK Laptop", "banking notes", ProfileColor::blue, {});
  state->profileManager().createProfile("Home", "", std::nullopt, {});
  state->profileManager().createProfile("Side Project", "", std::nullopt, {});
  state->incrementProfileVersion();
  makeView();
  struct Case {
    const char* query;
    std::vector<QString> expected;
  } cases[] = {
      {"work", {"WORK Laptop"}},
      {"ject", {"Side Project"}},
      {" ", {"Side Project", "WORK Laptop"}},
      {"banking", {}},
      {"", {"Home", "Side Project", "WORK Laptop"}},
  };
  for (const auto& c : cases) {
    view->searchField()->setText(c.query);
    EXPECT_EQ(visibleNames(), c.expected) << c.query;
    EXPECT_EQ(showsEmpty(), c.expected.empty()) << c.query;
    EXPECT_EQ(view->clearSearchButton()->isVisible(), *c.query != '\0') << c.query;
  }
  view->searchField()->setText("nothing");
  view->clearSearchButton()->click();
  EXPECT_EQ(view->searchField()->text(), "");
  EXPECT_EQ(visibleNames().size(), 3u);
}

// Ticks survive a search; Select All adds the visible deletable ones and
// keeps hidden ticks; Delete Selected hands over every tick, hidden ones too,
// and a cancelled delete (nothing happens) leaves them all.
TEST_F(ProfilesWindow, TicksSurviveTheSearchAndDeleteSelectedSendsThemAll) {
  makeEmptyStore();
  auto alpha = addProfile("Alpha");
  auto beta = addProfile("Beta");
  auto bravo = addProfile("Bravo");
  auto busy = addProfile("Busy");
  open = {busy.id()};
  state->incrementProfileVersion();
  makeView();
  auto& model = view->model();
  EXPECT_EQ(view->statusLabel()->text(), "Open and managed profiles cannot be deleted.");
  EXPECT_FALSE(view->clearButton()->isVisible());
  EXPECT_FALSE(view->deleteButton()->isEnabled());

  model.setTicked(alpha.id(), true);
  view->searchField()->setText("b");
  model.setTicked(busy.id(), true);
  EXPECT_FALSE(model.isTicked(busy.id())) << "an open profile cannot be ticked";
  view->selectAllButton()->click();
  EXPECT_EQ(model.selection(), (std::set<UUID>{alpha.id(), beta.id(), bravo.id()}));
  EXPECT_EQ(view->statusLabel()->text(), "3 selected");
  EXPECT_TRUE(view->clearButton()->isVisible());

  view->deleteButton()->click();
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0], (std::set<UUID>{alpha.id(), beta.id(), bravo.id()}));
  EXPECT_EQ(model.selection().size(), 3u) << "the ticks stay after a delete that did nothing";

  view->searchField()->setText("Busy");
  EXPECT_FALSE(view->selectAllButton()->isEnabled()) << "only an open profile is visible";
  view->clearButton()->click();
  EXPECT_TRUE(model.selection().empty());
}

// A ticked profile that becomes open keeps its tick until the next version
// change, which also drops the ticks of deleted profiles.
TEST_F(ProfilesWindow, PrunesTicksOnlyWhenTheProfileVersionChanges) {
  makeEmptyStore();
  auto a = addProfile("A");
  auto b = addProfile("B");
  auto c = addProfile("C");
  state->incrementProfileVersion();
  makeView();
  auto& model = view->model();
  for (auto* p : {&a, &b, &c}) model.setTicked(p->id(), true);
  open = {a.id()};
  model.refresh();
  EXPECT_TRUE(model.isTicked(a.id()));
  state->profileManager().deleteProfile(b.id());
  state->incrementProfileVersion();
  EXPECT_EQ(model.selection(), std::set<UUID>{c.id()});
}

// The kind line and the controls of each kind of row; a click on a row's
// buttons reaches the callbacks, a click on the row itself nothing.
TEST_F(ProfilesWindow, RowsShowTheirKindAndOnlyTheirControlsAct) {
  UUID corp = putManaged("Corp");
  makeEmptyStore();
  auto saved = addProfile("Saved", ProfileColor::blue, true);
  auto scratch = addProfile("Scratch");
  state->incrementProfileVersion();
  makeView();
  std::map<QString, QString> kinds;
  for (auto& row : view->model().rows()) kinds[row.name] = ProfilePickerModel::kindText(row);
  EXPECT_EQ(kinds["Corp"], "Managed profile");
  EXPECT_EQ(kinds["Saved"], "Saved browsing data");
  EXPECT_EQ(kinds["Scratch"], "Private session");

  QListView* list = view->list();
  auto rowIndex = [&](const UUID& id) {
    const auto& rows = view->model().rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return list->model()->index(int(i), 0);
    }
    return QModelIndex();
  };
  auto click = [&](const UUID& id, QRectF ProfileRowDelegate::Layout::*part) {
    QRect rect = list->visualRect(rowIndex(id));
    auto layout = ProfileRowDelegate::layout(rect, view->model().isOpen(view->model().rows()[std::size_t(rowIndex(id).row())]),
                                             QFontMetrics(SetupStyle::font(SetupStyle::captionPoints)));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, (layout.*part).center().toPoint());
  };
  click(corp, &ProfileRowDelegate::Layout::checkBox);
  EXPECT_TRUE(view->model().selection().empty()) << "a managed profile cannot be ticked";
  click(scratch.id(), &ProfileRowDelegate::Layout::checkBox);
  EXPECT_EQ(view->model().selection(), std::set<UUID>{scratch.id()});
  click(corp, &ProfileRowDelegate::Layout::settingsButton);
  click(saved.id(), &ProfileRowDelegate::Layout::openButton);
  click(saved.id(), &ProfileRowDelegate::Layout::tile);
  EXPECT_EQ(edits, std::vector<UUID>{corp});
  EXPECT_EQ(opens, std::vector<UUID>{saved.id()});
}

// No profiles: the empty content, nothing to tick or delete.
// A row is drawn in the window's own colours, light or dark: its card in the
// base colour and its name in the text colour.
TEST_F(ProfilesWindow, RowsDrawTheirCardInTheBaseColourAndTheirNameInTheTextColour) {
  makeEmptyStore();
  addProfile("Workbench");
  state->incrementProfileVersion();
  QPalette light = QApplication::palette();
  QPalette dark = light;
  dark.setColor(QPalette::Window, QColor(0x28, 0x28, 0x2B));
  dark.setColor(QPalette::WindowText, QColor(0xF2, 0xF2, 0xF7));
  dark.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x20));
  dark.setColor(QPalette::Text, QColor(0xF2, 0xF2, 0xF7));
  auto near = [](QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())}) <= 24;
  };
  for (const auto& [name, palette] : {std::pair{"light", light}, std::pair{"dark", dark}}) {
    makeView();
    view->setPalette(palette);
    QApplication::processEvents();
    QImage image = view->grab().toImage();
    QListView* list = view->list();
    QRect row = list->visualRect(list->model()->index(0, 0));
    auto layout = ProfileRowDelegate::layout(row, false, QFontMetrics(SetupStyle::font(SetupStyle::captionPoints)));
    QPoint offset = list->viewport()->mapTo(view.get(), QPoint(0, 0));
    QPoint between = (QPointF(layout.name.center().x(), layout.card.center().y() + 2) + offset).toPoint();
    EXPECT_TRUE(near(image.pixelColor(between), palette.color(QPalette::Base)))
        << name << ": the card is " << image.pixelColor(between).name().toStdString();
    bool textDrawn = false;
    QRect text = layout.name.toRect().translated(offset);
    for (int y = text.top(); y <= text.bottom() && !textDrawn; ++y) {
      for (int x = text.left(); x <= text.right() && !textDrawn; ++x) {
        textDrawn = near(image.pixelColor(x, y), palette.color(QPalette::WindowText));
      }
    }
    EXPECT_TRUE(textDrawn) << name << ": no pixel of the name is in the text colour";
  }
}

TEST_F(ProfilesWindow, ShowsTheEmptyContentWithoutProfiles) {
  makeEmptyStore();
  makeView();
  EXPECT_TRUE(showsEmpty());
  EXPECT_FALSE(view->selectAllButton()->isEnabled());
  EXPECT_FALSE(view->deleteButton()->isEnabled());
  EXPECT_FALSE(view->clearButton()->isVisible());
}

// Names are shown as stored but on one line and cut to their room: a line
// break, a tab or a direction override cannot reshape a row or an alert.
TEST(ProfileText, NamesStayOnOneLineWithinTheirRoom) {
  struct Case {
    QString name;
    QString shown;
  } cases[] = {
      {"Work", "Work"},
      {"two\nlines", "two lines"},
      {"tab\there", "tab here"},
      {QString::fromUtf8("\u202Eevil"), " evil"},
      {QString::fromUtf8("a\u2028b"), "a b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileText::singleLine(c.name), c.shown) << c.name.toStdString();
  QFontMetrics metrics(SetupStyle::font(13));
  QString elided = ProfileText::elided(QString(2000, 'W'), metrics, 120);
  EXPECT_LE(metrics.horizontalAdvance(elided), 120);
  EXPECT_TRUE(elided.endsWith(QChar(0x2026)));
}

}  // namespace
}  // namespace halcyte
