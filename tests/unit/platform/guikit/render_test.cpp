// What reaches the framebuffer: the fixture screen in both themes (saved
// as PNG under the build tree for a person to look at), the order of
// windows, drawing on a window's surface, the popup's display time and the
// image cache.
#include <cstdio>
#include <filesystem>

#include "kit_test.h"

namespace {

struct Theme {
    const char *name, *dialogs, *images;
};
const Theme kThemes[] = {{"default", "script", "share/images"}, {"silver", "silver_script", "share/silver_images"}};

// The picture file's own pixel, for comparing with the screen.
uint32_t picturePixel(const std::string &path, int x, int y) {
    auto img = MMSFBSurface::loadPNG(path);
    return img ? img->pixel(x, y) : 0;
}

// The PNG decoded by ffmpeg, as RGBA bytes.
std::vector<uint8_t> ffmpegRgba(const std::string &png, int w, int h) {
    std::string cmd = "ffmpeg -v error -i '" + png + "' -f rawvideo -pix_fmt rgba - 2>/dev/null";
    std::vector<uint8_t> out(size_t(w) * h * 4);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return {};
    size_t got = fread(out.data(), 1, out.size(), p);
    pclose(p);
    if (got != out.size()) return {};
    return out;
}

void fillList(MMSWindow &w, const Theme &t) {
    auto *menu = w.getWidget<MMSMenuWidget>("file_items");
    const char *names[] = {"20140313_143000_N2.avi", "20140313_150512_E1.avi", "20140314_080102_P2.avi"};
    for (const char *n : names) {
        MMSWidget *item = menu->newItem();
        std::string s = n;
        bool both = s.find("2.avi") != std::string::npos;
        auto *type = static_cast<MMSImageWidget *>(item->findWidget("type"));
        std::string base = std::string(t.images) + "/browser/text_" + (both ? "frontrear" : "front");
        type->setImage(base + "_n.png");
        type->setSelImage(base + "_p.png");
        static_cast<MMSLabelWidget *>(item->findWidget("prefix"))
            ->setText(s.substr(0, 4) + "." + s.substr(4, 2) + "." + s.substr(6, 2));
        static_cast<MMSLabelWidget *>(item->findWidget("surfix"))
            ->setText(s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2));
    }
    menu->setSelectedItem(1);
}

}  // namespace

TEST_F(KitTest, TheFixtureScreenRendersInBothThemes) {
    for (const Theme &t : kThemes) {
        SCOPED_TRACE(t.name);
        MMSDialogManager dm;
        std::unique_ptr<MMSWindow> w(dm.loadDialog(fixture(std::string(t.dialogs) + "/fixture.xml")));
        fillList(*w, t);
        w->show();
        std::string png = std::string(GUIKIT_BUILD_DIR) + "/guikit_fixture_" + t.name + ".png";
        ASSERT_TRUE(kit->savePNG(png));

        // The button shows its picture; pressed, its pressed picture.
        std::string rec = std::string(t.images) + "/live/btn_bbx_ready_rec_00_";
        MMSFBSurface screen = kit->screen();
        EXPECT_EQ(picturePixel(rec + "n.png", 100, 45), screen.pixel(20 + 100, 382 + 45));
        EXPECT_EQ(picturePixel(rec + "n.png", 3, 45), screen.pixel(20 + 3, 382 + 45));
        ASSERT_TRUE(touch().press(120, 427));
        EXPECT_EQ(picturePixel(rec + "p.png", 3, 45), kit->screen().pixel(20 + 3, 382 + 45));
        EXPECT_NE(picturePixel(rec + "n.png", 3, 45), picturePixel(rec + "p.png", 3, 45));
        ASSERT_TRUE(touch().release(120, 427));
        EXPECT_EQ(screen.pixel(23, 427), kit->screen().pixel(23, 427));

        // The bar is filled to 60 % of its 240 pixels.
        EXPECT_EQ(MMSFBColor(0x2a, 0x8a, 0xf0, 255), kit->pixel(540 + 100, 197));
        EXPECT_EQ(MMSFBColor(0x30, 0x36, 0x3d, 255), kit->pixel(540 + 200, 197));
        // The selected list item shows the highlighted type picture.
        std::string fr = std::string(t.images) + "/browser/text_front_p.png";
        EXPECT_EQ(picturePixel(fr, 2, 22), screen.pixel(20 + 4 + 2, 144 + 58 + 4 + 22));

        // The file itself, read back by a decoder of its own.
        std::vector<uint8_t> rgba = ffmpegRgba(png, 800, 480);
        ASSERT_FALSE(rgba.empty()) << "ffmpeg could not decode " << png;
        uint32_t p = screen.pixel(123, 427);
        const uint8_t *q = &rgba[(427 * 800 + 123) * 4];
        EXPECT_EQ(MMSFBColor::fromArgb(p), MMSFBColor(q[0], q[1], q[2], q[3]));
    }
}

TEST_F(KitTest, WindowsAreComposedInTheirOrder) {
    MMSRootWindow root("root", {0, 0, 800, 480});
    root.setBgColor({200, 0, 0});
    MMSChildWindow child(&root, "child", {100, 100, 200, 100});
    child.setBgColor({0, 0, 200});
    MMSPopupWindow popup("popup", {250, 120, 200, 100});
    popup.setBgColor({0, 200, 0, 128});  // half transparent

    EXPECT_EQ(MMSFBColor(), kit->pixel(150, 150));  // nothing shown yet
    root.show();
    child.show();
    EXPECT_EQ(MMSFBColor(200, 0, 0), kit->pixel(50, 50));
    EXPECT_EQ(MMSFBColor(0, 0, 200), kit->pixel(150, 150));
    popup.show();
    EXPECT_EQ(MMSFBColor(0, 100, 100), kit->pixel(275, 150));  // green over blue
    popup.hide();
    EXPECT_EQ(MMSFBColor(0, 0, 200), kit->pixel(275, 150));
    child.moveTo(400, 300);
    EXPECT_EQ(MMSFBColor(200, 0, 0), kit->pixel(150, 150));
    EXPECT_EQ(MMSFBColor(0, 0, 200), kit->pixel(450, 350));
    root.hide();  // children go with their parent
    EXPECT_EQ(MMSFBColor(), kit->pixel(450, 350));
    EXPECT_TRUE(child.isShown());
    root.show();
    EXPECT_EQ(MMSFBColor(0, 0, 200), kit->pixel(450, 350));

    // A width given as the dialog files give it resizes the window.
    EXPECT_TRUE(child.setAttribute("width", "300px"));
    EXPECT_EQ("300px", child.getAttribute("width"));
    EXPECT_EQ(MMSFBColor(0, 0, 200), kit->pixel(650, 350));
    EXPECT_FALSE(child.setAttribute("width", "wide"));

    // Drawing on the surface shows once flipped, clipped to the region.
    std::lock_guard<std::recursive_mutex> drawing(mmsGuiLock());
    MMSFBSurface *s = root.getSurface();
    MMSFBRegion region{100, 0, 199, 99};
    s->setClip(&region);
    s->clear(50, 50, 60, 255);
    s->setColor(255, 255, 255, 255);
    s->drawLine(0, 50, 799, 50);
    EXPECT_EQ(MMSFBColor(200, 0, 0), kit->pixel(150, 50));  // not flipped yet
    s->flip(&region);
    s->setClip(nullptr);
    EXPECT_EQ(MMSFBColor(255, 255, 255), kit->pixel(150, 50));
    EXPECT_EQ(MMSFBColor(50, 50, 60), kit->pixel(150, 20));
    EXPECT_EQ(MMSFBColor(200, 0, 0), kit->pixel(250, 50));  // outside the clip
}

TEST_F(KitTest, APopupHidesItselfWhenItsDisplayTimeRunsOut) {
    MMSPopupWindow popup("popup_main", {150, 110, 500, 260});
    std::atomic<int> hides{0};
    popup.onHide.connect([&](MMSWindow *) { hides++; });
    auto witness = [&] {
        std::atomic<bool> fired{false};
        MMSTimer w(true);
        w.timeOut.connect([&] { fired = true; });
        w.start(0);
        return eventually([&] { return fired.load(); });
    };
    popup.setDisplayTime(3);
    popup.show();
    kit->advance(2999);
    ASSERT_TRUE(witness());
    EXPECT_TRUE(popup.isShown());
    kit->advance(1);
    ASSERT_TRUE(eventually([&] { return !popup.isShown() && hides == 1; }));

    // Setting the time again while shown counts from then.
    popup.show();
    kit->advance(2000);
    popup.setDisplayTime(0);
    popup.setDisplayTime(3);
    kit->advance(2000);
    ASSERT_TRUE(witness());
    EXPECT_TRUE(popup.isShown());
    kit->advance(1000);
    ASSERT_TRUE(eventually([&] { return hides == 2; }));

    popup.setDisplayTime(0);  // 0 keeps it
    popup.show();
    kit->advance(60000);
    ASSERT_TRUE(witness());
    EXPECT_TRUE(popup.isShown());
    popup.hide();
    EXPECT_EQ(3, hides);
}

TEST_F(KitTest, TheImageCacheCountsAssignmentsAndNeverTakesAShownPicture) {
    MMSImageManager *cache = mmsWindowManager->getImageManager();
    const std::string folder = "share/images/player", file = "btn_player_play_n.png";
    MMSRootWindow root("root", {0, 0, 800, 480});
    auto *a = static_cast<MMSImageWidget *>(root.addWidget(std::make_unique<MMSImageWidget>()));
    a->setGeometry({0, 0, 110, 90});
    auto *b = static_cast<MMSButtonWidget *>(root.addWidget(std::make_unique<MMSButtonWidget>()));
    b->setGeometry({200, 0, 110, 90});
    a->setImage(folder + "/" + file);
    b->setBgImages(folder + "/" + file, folder + "//" + file, "", "");  // one file however it is named
    EXPECT_EQ(3, cache->getReferences(folder + "/" + file));
    root.show();
    uint32_t shown = kit->screen().pixel(55, 45);
    EXPECT_EQ(picturePixel(folder + "/" + file, 55, 45), shown);

    cache->releaseImage(folder, "no_such.png");  // ignored
    cache->releaseImage("share/silver_images/player", file);
    EXPECT_EQ(3, cache->getReferences(folder + "/" + file));
    for (int i = 0; i < 3; i++) cache->releaseImage(folder, file);
    EXPECT_EQ(0, cache->getReferences(folder + "/" + file));
    cache->releaseImage(folder, file);  // one too many: ignored
    root.refresh();
    EXPECT_EQ(shown, kit->screen().pixel(55, 45));  // the widgets keep their pixels
    a->setImage(folder + "/" + file);
    EXPECT_EQ(1, cache->getReferences(folder + "/" + file));

    a->setImage("share/images/no_such_picture.png");  // logged, nothing drawn
    EXPECT_EQ(0, cache->getReferences("share/images/no_such_picture.png"));
}

TEST_F(KitTest, TheFramebufferDeviceRefusesWhatIsNoScreen) {
    MMSFBDev dev;
    EXPECT_FALSE(dev.openDevice("/dev/null"));
    EXPECT_FALSE(dev.openDevice(::testing::TempDir() + "/no_such_fb"));
    EXPECT_FALSE(dev.isOpen());
    int before = kit->refreshCount();
    EXPECT_EQ(0, mmsfb->getFBDev()->refreshDisplay());
    EXPECT_EQ(before + 1, kit->refreshCount());
    EXPECT_EQ(800, mmsfb->getWidth());
    EXPECT_EQ(480, mmsfb->getHeight());
}
