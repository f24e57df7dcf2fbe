// Dialog files: what a dialog builds, the errors of bad files and of
// widgets that are not there, themes and language tables.
#include <filesystem>
#include <fstream>

#include "kit_test.h"

namespace {

// The stream is a temporary, so the file is flushed and closed when that statement ends, before
// the path is returned and a dialog manager reads it. A file of the same name from an earlier run
// is overwritten.
std::string writeDialog(const std::string &name, const std::string &text) {
    std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

}  // namespace

TEST_F(KitTest, TheFixtureDialogHoldsEveryWidgetKind) {
    MMSDialogManager dm;
    // The test owns the loaded window through this pointer. The widget pointers taken from it
    // below are plain ones and must not be used after the window is gone.
    std::unique_ptr<MMSWindow> w(dm.loadDialog(fixture("script/fixture.xml")));
    ASSERT_TRUE(w);
    EXPECT_EQ(MMSWINDOWTYPE_ROOTWINDOW, w->getType());
    EXPECT_EQ(w.get(), dm.getRootWindow());
    EXPECT_EQ("fixture_window", w->getName());
    EXPECT_EQ(MMSFBRectangle(0, 0, 800, 480), w->getGeometry());  // a window without size fills the screen
    EXPECT_EQ("share/images/common/background.png", w->getBgImage());

    auto *title = w->getWidget<MMSLabelWidget>("title");
    EXPECT_EQ("GUI kit fixture", title->getText());
    EXPECT_EQ(30, title->getFontSize());
    EXPECT_EQ(24, w->getWidget<MMSLabelWidget>("lang")->getFontSize());  // from the theme
    auto *rec = w->getWidget<MMSImageWidget>("rec");
    EXPECT_EQ("share/images/live/rec.png", rec->getImage());  // the dialog's imagepath
    EXPECT_EQ("share/images/live/rec_on.png", rec->getSelImage());
    auto *button = w->getWidget<MMSButtonWidget>("bottom_mic");
    EXPECT_EQ(MMSFBRectangle(240, 382, 200, 90), button->getGeometry());
    EXPECT_EQ("share/images/live/btn_bbx_mic_00_p.png", button->getBgImage(MMSWIDGETIMAGE_SELECTED_PRESSED));
    EXPECT_EQ(60, w->getWidget<MMSProgressBarWidget>("progress")->getProgress());
    // A child's geometry is relative to its parent in the file, window-wide here.
    EXPECT_EQ(MMSFBRectangle(540, 224, 240, 146), w->getWidget("panel_text")->getGeometry());
    EXPECT_EQ("Panel\n두 줄", w->getWidget<MMSLabelWidget>("panel_text")->getText());

    auto *menu = w->getWidget<MMSMenuWidget>("file_items");
    // The menu's template is not counted as an item, so a freshly loaded menu is empty although
    // its template already holds widgets such as "prefix".
    EXPECT_EQ(0, menu->getSize());
    for (int i = 0; i < 4; i++) {
        MMSWidget *item = menu->newItem();
        item->setData(std::to_string(i));
        static_cast<MMSLabelWidget *>(item->findWidget("prefix"))->setText("2014.03.1" + std::to_string(i));
    }
    ASSERT_EQ(4, menu->getSize());
    MMSWidget *third = menu->getItem(2);
    // Items are stacked 58 apart, so index 2 starts at 144 + 116 = 260, giving the rectangle (20,
    // 260, 500, 52).
    EXPECT_EQ(MMSFBRectangle(20, 144 + 2 * (52 + 6), 500, 52), third->getGeometry());
    EXPECT_EQ("2", third->getData());
    EXPECT_EQ("2014.03.12", static_cast<MMSLabelWidget *>(third->findWidget("prefix"))->getText());
    // The child keeps its offset of 116 within the copied item, so it lands at x = 136 and y = 260
    // in window coordinates.
    EXPECT_EQ(MMSFBRectangle(20 + 116, 144 + 2 * 58, 200, 52), third->findWidget("prefix")->getGeometry());
    // Items are copies: the template and the other items keep their texts.
    EXPECT_EQ("", static_cast<MMSLabelWidget *>(menu->getTemplate()->findWidget("prefix"))->getText());
    menu->setSelectedItem(2);
    EXPECT_EQ(2, menu->getSelectedIndex());
    EXPECT_TRUE(third->findWidget("type")->isSelected());  // children show the selected look
    EXPECT_FALSE(menu->getItem(1)->findWidget("type")->isSelected());
    // Clearing must drop the selection along with the items: the index was 2 and has to become -1.
    // The pointer to the third item is not used from here on.
    menu->clear();
    EXPECT_EQ(0, menu->getSize());
    EXPECT_EQ(-1, menu->getSelectedIndex());
}

// Two lookups with different contracts: findWidget answers null for an unknown name, while
// getWidget raises an error, so its callers may use the result without a null check.
TEST_F(KitTest, AMissingWidgetRaisesTheKitsErrorWithAMessage) {
    MMSDialogManager dm;
    std::unique_ptr<MMSWindow> w(dm.loadDialog(fixture("script/fixture.xml")));
    EXPECT_EQ(nullptr, w->findWidget("popup_yes"));
    try {
        w->getWidget("popup_yes");
        // FAIL records the failure and returns from the test. It throws nothing, so the handler
        // below sees only what getWidget raised.
        FAIL() << "no error";
    } catch (const MMSDialogManagerError &e) {
        EXPECT_EQ(MMSDM_ERR_WIDGET, e.getCode());
        EXPECT_NE(std::string::npos, e.getMessage().find("'popup_yes' not found"));
        EXPECT_NE(std::string::npos, e.getMessage().find("fixture.xml"));
    }
    try {
        // The widget exists but is a button. The typed lookup has to check the kind and raise an
        // error, because a blind cast would hand out a label pointer to a button.
        w->getWidget<MMSLabelWidget>("bottom_rec");
        FAIL() << "no error";
    } catch (const MMSDialogManagerError &e) {
        EXPECT_NE(std::string::npos, e.getMessage().find("'bottom_rec' is a button"));
    }
}

TEST_F(KitTest, BadDialogFilesRaiseTheKitsErrorWithFileLineAndReason) {
    struct Case {
        const char *name, *text, *reason;
    } cases[] = {
        {"syntax.xml", "<rootwindow>\n<label name='a'>\n</rootwindow>", "syntax.xml"},
        {"root.xml", "<window/>", "root element must be"},
        {"element.xml", "<rootwindow>\n\n<slider name='s'/></rootwindow>", "element.xml:3: unknown element <slider>"},
        {"attr.xml", "<rootwindow><label name='t' colr='#ffffff'/></rootwindow>", "<label name='t'>: unknown attribute 'colr'"},
        {"colour.xml", "<rootwindow><label name='t' color='white'/></rootwindow>", "'white' is not a colour"},
        {"number.xml", "<rootwindow><button name='b' x='12pt'/></rootwindow>", "'12pt' is not a number"},
        {"bool.xml", "<rootwindow><widget visible='maybe'/></rootwindow>", "'maybe' is not true or false"},
        {"winattr.xml", "<rootwindow displaytime='3'/>", "unknown attribute 'displaytime'"},
        {"menu.xml", "<rootwindow><menu name='m'><label/></menu></rootwindow>", "holds only <template> and <item>"},
        {"child.xml", "<childwindow name='c'/>", "needs the manager's root window"},
    };
    // Windows register with the shared window manager, so the count is taken before the bad files
    // are loaded and compared after them. A window left behind by a failed load would raise it.
    size_t before = mmsWindowManager->getWindows().size();
    for (const Case &c : cases) {
        std::string path = writeDialog(c.name, c.text);
        // A new manager for each file keeps the cases apart. The childwindow case depends on it,
        // as its error arises when the manager has no root window yet.
        MMSDialogManager dm;
        try {
            // Should a bad file load after all, its window is deleted before the failure is
            // recorded, so the window count at the end is not upset by it as well.
            delete dm.loadDialog(path);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const MMSDialogManagerError &e) {
            // The reason is matched as a part of the message. For element.xml it includes the
            // line: two line breaks precede the slider, so the error must say 3.
            EXPECT_NE(std::string::npos, e.getMessage().find(c.reason)) << c.name << ": " << e.what();
            EXPECT_NE(std::string::npos, e.getMessage().find(c.name)) << e.what();
        }
    }
    EXPECT_EQ(before, mmsWindowManager->getWindows().size());  // nothing half-built is left

    MMSDialogManager dm;
    try {
        dm.loadDialog(::testing::TempDir() + "/no_such_dialog.xml");
        FAIL() << "no error";
    } catch (const MMSDialogManagerError &e) {
        // A file that cannot be read has its own code, so a caller can tell it from a missing
        // widget, which gives MMSDM_ERR_WIDGET.
        EXPECT_EQ(MMSDM_ERR_FILE, e.getCode());
        EXPECT_NE(std::string::npos, e.getMessage().find("no_such_dialog.xml"));
    }
}

TEST_F(KitTest, ChildAndPopupDialogsGoWhereTheyBelong) {
    MMSDialogManager pages;
    std::unique_ptr<MMSWindow> main(pages.loadDialog(fixture("script/fixture.xml")));
    // The page is attached to the root window this manager loaded before, so loadDialog must come
    // first. The pointer is plain because the parent deletes the page unless the test does so
    // earlier.
    MMSChildWindow *page = pages.loadChildDialog(fixture("script/page.xml"));
    EXPECT_EQ(main.get(), page->getParent());
    EXPECT_EQ(MMSFBRectangle(100, 40, 600, 400), page->getGeometry());
    EXPECT_EQ(main.get(), main->findWindow("page_window")->getParent());
    // The fixture's root element is a root window, which loadChildDialog must refuse even though
    // the same file loads well through loadDialog.
    EXPECT_THROW(pages.loadChildDialog(fixture("script/fixture.xml")), MMSDialogManagerError);

    // Each manager has its own root, so the same page file can be loaded under the popup here
    // while the first copy still hangs under the main window.
    MMSDialogManager popups;  // the popup base window becomes this manager's root
    std::unique_ptr<MMSWindow> base(popups.loadDialog(fixture("script/popup_main.xml")));
    ASSERT_EQ(MMSWINDOWTYPE_POPUPWINDOW, base->getType());
    EXPECT_EQ(3, static_cast<MMSPopupWindow *>(base.get())->getDisplayTime());
    EXPECT_TRUE(base->getModal());
    EXPECT_EQ("share/images/popup/popup_shutdown.png", base->getBgImage());
    MMSChildWindow *child = popups.loadChildDialog(fixture("script/page.xml"));
    EXPECT_EQ(base.get(), child->getParent());
    // The page must take itself off its parent when deleted, or the main window would delete it a
    // second time at the end of the test. The page under the popup is left to its parent.
    delete page;  // a child may go before its parent; the rest go with it
}

TEST_F(KitTest, ThemesGiveDefaultsAndLanguagesTranslateLabelKeys) {
    MMSDialogManager dm;
    std::unique_ptr<MMSWindow> w(dm.loadDialog(fixture("script/fixture.xml")));
    auto *lang = w->getWidget<MMSLabelWidget>("lang");
    auto *title = w->getWidget<MMSLabelWidget>("title");
    struct Case {
        const char *theme;
        int code;
        const char *text;
    } cases[] = {
        {"Korea", 1, "화면 점검"}, {"default", 2, "Screen check"}, {"Japan", 3, "画面チェック"},
        {"China", 12, "屏幕检查"}, {"Russia", 16, "Проверка экрана"},
    };
    // The labels were loaded once, before the loop, and are not reloaded. Their shown text has to
    // follow the language at once, while getText keeps returning the key from the file.
    for (const Case &c : cases) {
        EXPECT_TRUE(mmsWindowManager->setThemeAndLanguage(c.theme, c.code));
        EXPECT_EQ(c.theme, mmsWindowManager->getThemeManager()->getDefaultThemeName());
        EXPECT_EQ(c.code, mmsWindowManager->getTranslator()->getTargetLang());
        EXPECT_EQ(c.text, lang->getShownText()) << c.code;
        EXPECT_EQ("GUIKIT_DEMO_TITLE", lang->getText());
        EXPECT_EQ("GUI kit fixture", title->getShownText());  // not a key
    }
    // An unknown language shows the keys; an unknown theme keeps the last.
    EXPECT_FALSE(mmsWindowManager->setThemeAndLanguage("Atlantis", 99));
    // The two halves of the failed call act separately: the theme stays at Russia, but the
    // language does change, as the label now shows its bare key and no longer the Russian text.
    EXPECT_EQ("Russia", mmsWindowManager->getThemeManager()->getDefaultThemeName());
    EXPECT_EQ("GUIKIT_DEMO_TITLE", lang->getShownText());

    // Theme defaults are overridden by the dialog and replaced by another theme.
    std::string dir = ::testing::TempDir() + "/themes";
    // The folders must exist first, since an output stream creates a file but not the directories
    // above it.
    std::filesystem::create_directories(dir + "/big");
    std::ofstream(dir + "/big/theme.xml") << "<theme><label font.size='40' color='#ff0000ff'/></theme>";
    MMSThemeManager themes(dir);
    ASSERT_TRUE(themes.loadTheme("big"));
    // The dialog manager is a temporary and is gone after this statement, so the window has to
    // work without it. The theme is passed explicitly, in place of the window manager's current
    // one.
    std::unique_ptr<MMSWindow> big(MMSDialogManager().loadDialog(fixture("script/fixture.xml"), themes.getDefaultTheme().get()));
    // The "lang" label names no size of its own and goes from 24 to the theme's 40. The title
    // keeps the 30 set in its dialog but takes the theme's colour, where #ff0000ff reads as 255,
    // 0, 0, 255.
    EXPECT_EQ(40, big->getWidget<MMSLabelWidget>("lang")->getFontSize());
    EXPECT_EQ(30, big->getWidget<MMSLabelWidget>("title")->getFontSize());
    EXPECT_EQ(MMSFBColor(255, 0, 0, 255), big->getWidget<MMSLabelWidget>("title")->getColor());
}
