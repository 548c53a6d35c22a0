// What a screen reader reads of the control window and how the keyboard
// drives it, read from the toolkit's accessibility objects in this process
// (the same objects the accessibility bus hands a screen reader): every
// static text a label with its text, each list named by the label before
// it, the status line announcing its change and only a change, the tab
// order of the template, a list opened from the keyboard and Enter on the
// default button; and a very long device name that leaves the window as
// wide as its template while the whole name stays readable.
#include <atk/atk.h>

#include <string>
#include <vector>

#include "platform/gtk/window_object.h"
#include "tests/ui/control_window_fixture.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;

std::string Utf8(const std::wstring& text) {
  return platform::gtk::ToUtf8(text);
}

AtkObject* AccessibleOf(HWND window) {
  return gtk_widget_get_accessible(window->widget);
}

std::string NameOf(AtkObject* accessible) {
  const char* name = atk_object_get_name(accessible);
  return name != nullptr ? name : "";
}

std::string TextOf(AtkObject* accessible) {
  if (!ATK_IS_TEXT(accessible)) return "(no text)";
  gchar* text = atk_text_get_text(ATK_TEXT(accessible), 0, -1);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

std::vector<AtkObject*> Targets(AtkObject* accessible, AtkRelationType type) {
  std::vector<AtkObject*> targets;
  AtkRelationSet* set = atk_object_ref_relation_set(accessible);
  AtkRelation* relation = atk_relation_set_get_relation_by_type(set, type);
  if (relation != nullptr) {
    GPtrArray* array = atk_relation_get_target(relation);
    for (guint i = 0; i < array->len; ++i) {
      targets.push_back(ATK_OBJECT(g_ptr_array_index(array, i)));
    }
  }
  g_object_unref(set);
  return targets;
}

bool HasState(AtkObject* accessible, AtkStateType state) {
  AtkStateSet* set = atk_object_ref_state_set(accessible);
  const bool has = atk_state_set_contains_state(set, state) != 0;
  g_object_unref(set);
  return has;
}

// Writes down each text the object announces, as read when it is announced.
class Announcements {
 public:
  explicit Announcements(AtkObject* accessible) : accessible_(accessible) {
    inserted_ = g_signal_connect(accessible, "text-changed::insert", G_CALLBACK(Inserted), this);
    renamed_ =
        g_signal_connect(accessible, "property-change::accessible-name", G_CALLBACK(Renamed), this);
  }
  ~Announcements() {
    g_signal_handler_disconnect(accessible_, inserted_);
    g_signal_handler_disconnect(accessible_, renamed_);
  }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  std::vector<std::string> texts;  // at each insertion
  std::vector<std::string> names;  // at each change of name

 private:
  static void Inserted(AtkObject* accessible, gint, gint, gpointer self) {
    static_cast<Announcements*>(self)->texts.push_back(TextOf(accessible));
  }
  static void Renamed(AtkObject* accessible, AtkPropertyValues* values, gpointer self) {
    if (std::string(values->property_name) != "accessible-name") return;
    static_cast<Announcements*>(self)->names.push_back(NameOf(accessible));
  }
  AtkObject* accessible_;
  gulong inserted_;
  gulong renamed_;
};

// A key pressed in the window as the display delivers it.
void PressKey(HWND dialog, guint keyval, GdkModifierType state = static_cast<GdkModifierType>(0)) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog->widget)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(
                                  gdk_window_get_display(event->key.window))));
  gtk_main_do_event(event);
  gdk_event_free(event);
  Pump(50ms);
}

// The control holding the window's focus, whether or not the window is
// the active one.
int FocusedId(HWND dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog->widget));
  for (HWND child : dialog->children) {
    if (focus != nullptr &&
        (child->widget == focus || gtk_widget_is_ancestor(focus, child->widget))) {
      return child->id;
    }
  }
  return 0;
}

bool PopupShown(HWND combo) {
  gboolean shown = FALSE;
  g_object_get(combo->widget, "popup-shown", &shown, nullptr);
  return shown != FALSE;
}

class ControlWindowAccess : public ControlWindowTest {
 protected:
  HWND Dialog() { return dlg_->GetSafeHwnd(); }
};

TEST_F(ControlWindowAccess, StaticTextsReadWithTheirTextAndEachListIsNamedByTheLabelBeforeIt) {
  Open();
  ASSERT_TRUE(WaitForText(IDC_MIC_TEXT, L"Mic: Inactive"));
  // The labels, and the three lines the program writes as the window's
  // status.
  std::vector<std::string> labels;
  std::vector<std::string> statusLines;
  for (HWND child : Dialog()->children) {
    if (child->kind != WindowKind::kStatic) continue;
    AtkObject* text = AccessibleOf(child);
    const AtkRole role = atk_object_get_role(text);
    if (role == ATK_ROLE_LABEL) labels.push_back(TextOf(text));
    if (role == ATK_ROLE_STATUSBAR) statusLines.push_back(TextOf(text));
    EXPECT_EQ(NameOf(text), Utf8(child->text));
    EXPECT_EQ(TextOf(text), Utf8(child->text));
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Microphone (Input):", "Speaker (Loopback Source):",
                                      "Output (VB Cable):", "Close window to send to tray."}));
  EXPECT_EQ(statusLines,
            (std::vector<std::string>{"Mic: Inactive", "Spk: Inactive", "Status: Stopped"}));

  struct NamedList {
    int id;
    const char* name;
  };
  for (const NamedList& list : {NamedList{IDC_MIC_LIST, "Microphone (Input):"},
                                NamedList{IDC_SPEAKER_LIST, "Speaker (Loopback Source):"},
                                NamedList{IDC_OUTPUT_LIST, "Output (VB Cable):"}}) {
    AtkObject* combo = AccessibleOf(Item(list.id));
    EXPECT_EQ(atk_object_get_role(combo), ATK_ROLE_COMBO_BOX);
    EXPECT_EQ(NameOf(combo), list.name);
    const std::vector<AtkObject*> labelledBy = Targets(combo, ATK_RELATION_LABELLED_BY);
    ASSERT_EQ(labelledBy.size(), 1u) << list.name;
    EXPECT_EQ(TextOf(labelledBy[0]), list.name);
    EXPECT_EQ(Targets(labelledBy[0], ATK_RELATION_LABEL_FOR), std::vector<AtkObject*>{combo});
  }
  // A chosen item does not rename the list.
  Choose(1, 1, 2);
  Pump(50ms);
  EXPECT_EQ(NameOf(AccessibleOf(Item(IDC_MIC_LIST))), "Microphone (Input):");

  EXPECT_EQ(NameOf(AccessibleOf(Item(IDC_RESTART_BUTTON))), "Restart");
  AtkObject* enable = AccessibleOf(Item(IDC_ENABLE_BUTTON));
  EXPECT_EQ(NameOf(enable), "Enable");
  // The default button reads as the default while a list has the focus.
  EXPECT_TRUE(HasState(enable, ATK_STATE_DEFAULT));
  EXPECT_FALSE(HasState(AccessibleOf(Item(IDC_RESTART_BUTTON)), ATK_STATE_DEFAULT));
}

TEST_F(ControlWindowAccess, StatusLineAnnouncesEachChangeAndNothingWhileItStays) {
  Open();
  ASSERT_TRUE(WaitForText(IDC_STATUS_TEXT, L"Status: Stopped"));
  AtkObject* status = AccessibleOf(Item(IDC_STATUS_TEXT));
  Announcements heard(status);
  // The timer writes the same text again at every tick.
  Pump(std::chrono::milliseconds(3 * CTidewellDlg::kStatusTimerPeriodMs));
  EXPECT_TRUE(heard.texts.empty());
  EXPECT_TRUE(heard.names.empty());

  Choose(1, 1, 2);
  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_STATUS_TEXT, L"Status: Running"));
  Pump(std::chrono::milliseconds(3 * CTidewellDlg::kStatusTimerPeriodMs));
  EXPECT_EQ(heard.texts, std::vector<std::string>{"Status: Running"});
  EXPECT_EQ(heard.names, std::vector<std::string>{"Status: Running"});
  EXPECT_EQ(NameOf(AccessibleOf(Item(IDC_ENABLE_BUTTON))), "Disable");

  Click(Item(IDC_ENABLE_BUTTON));
  ASSERT_TRUE(WaitForText(IDC_STATUS_TEXT, L"Status: Stopped"));
  EXPECT_EQ(heard.texts, (std::vector<std::string>{"Status: Running", "Status: Stopped"}));
  EXPECT_EQ(TextOf(status), "Status: Stopped");
  EXPECT_EQ(TextOf(AccessibleOf(Item(IDC_MIC_TEXT))), "Mic: Inactive");
}

TEST_F(ControlWindowAccess, KeysFollowTheTemplateOpenAListAndPressTheDefaultButton) {
  TestDlg& dlg = Open();
  const HWND dialog = Dialog();
  ASSERT_TRUE(PumpUntil([&] { return FocusedId(dialog) == IDC_MIC_LIST; }));
  const std::vector<int> forward = {IDC_SPEAKER_LIST, IDC_OUTPUT_LIST, IDC_RESTART_BUTTON,
                                    IDC_ENABLE_BUTTON, IDC_MIC_LIST};
  for (int id : forward) {
    PressKey(dialog, GDK_KEY_Tab);
    EXPECT_EQ(FocusedId(dialog), id);
  }
  PressKey(dialog, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(FocusedId(dialog), IDC_ENABLE_BUTTON);
  PressKey(dialog, GDK_KEY_Tab);
  ASSERT_EQ(FocusedId(dialog), IDC_MIC_LIST);

  struct OpenKey {
    guint keyval;
    GdkModifierType state;
  };
  for (const OpenKey& key : {OpenKey{GDK_KEY_F4, static_cast<GdkModifierType>(0)},
                             OpenKey{GDK_KEY_Down, GDK_MOD1_MASK}}) {
    PressKey(dialog, key.keyval, key.state);
    EXPECT_TRUE(PumpUntil([&] { return PopupShown(Item(IDC_MIC_LIST)); }, 2s)) << key.keyval;
    gtk_combo_box_popdown(GTK_COMBO_BOX(Item(IDC_MIC_LIST)->widget));
    ASSERT_TRUE(PumpUntil([&] { return !PopupShown(Item(IDC_MIC_LIST)); }, 2s));
  }

  // Enter in a closed list presses the default button, not the list.
  Choose(1, 1, 2);
  PressKey(dialog, GDK_KEY_Return);
  EXPECT_TRUE(WaitForText(IDC_ENABLE_BUTTON, L"Disable"));
  EXPECT_FALSE(PopupShown(Item(IDC_MIC_LIST)));
  EXPECT_TRUE(dlg.Running());
}

// One endpoint of each kind with a name far wider than the screen.
class LongDeviceName : public ControlWindowTest {
 protected:
  static constexpr std::size_t kNameLength = 1000;

  LongDeviceName() : ControlWindowTest(false) {
    for (std::size_t i = 0; i < kNameLength; ++i) longName_ += static_cast<wchar_t>(L'a' + i % 26);
    longName_.replace(0, 9, L"Long Mic ");
    platform::sim::EndpointConfig capture;
    capture.name = longName_;
    captures_.push_back(backend_->AddCapture(capture));
    platform::sim::EndpointConfig render;
    render.name = L"Speakers";
    renders_.push_back(backend_->AddRender(render));
  }

  std::wstring longName_;
};

TEST_F(LongDeviceName, LeavesTheWindowAsWideAsItsTemplateAndStaysReadable) {
  Open();
  const HWND dialog = dlg_->GetSafeHwnd();
  const HWND mic = Item(IDC_MIC_LIST);
  ASSERT_EQ(Count(IDC_MIC_LIST), 1);
  Select(IDC_MIC_LIST, 0);
  Pump(300ms);
  ASSERT_TRUE(gtk_widget_get_mapped(dialog->widget));
  const int templateWidth = dialog->dialog.clientWidth;
  const int listWidth = mic->rect.right - mic->rect.left;
  EXPECT_EQ(gtk_widget_get_allocated_width(dialog->widget), templateWidth);
  EXPECT_EQ(gtk_widget_get_allocated_width(mic->widget), listWidth);
  EXPECT_LE(mic->rect.left + gtk_widget_get_allocated_width(mic->widget), templateWidth);
  Screenshot(std::string(QUIETLARK_BINARY_DIR) + "/long-device-name.png");

  const std::string whole = Utf8(longName_);
  gchar* tip = gtk_widget_get_tooltip_text(mic->widget);
  EXPECT_EQ(std::string(tip != nullptr ? tip : ""), whole);
  g_free(tip);
  AtkObject* combo = AccessibleOf(mic);
  EXPECT_EQ(std::string(atk_object_get_description(combo)), whole);
  EXPECT_EQ(NameOf(combo), "Microphone (Input):");
  // The dropped-down list's item reads the whole name as well.
  ASSERT_EQ(atk_object_get_n_accessible_children(combo), 1);
  AtkObject* menu = atk_object_ref_accessible_child(combo, 0);
  ASSERT_EQ(atk_object_get_n_accessible_children(menu), 1);
  AtkObject* item = atk_object_ref_accessible_child(menu, 0);
  EXPECT_EQ(NameOf(item), whole);
  g_object_unref(item);
  g_object_unref(menu);
}

}  // namespace
}  // namespace uitest
