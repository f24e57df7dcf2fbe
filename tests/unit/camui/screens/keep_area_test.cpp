// The keep area's size as the core reads it at start-up: the card driver's
// area table through the device layer (the board's card model behind it).
#include <gtest/gtest.h>

#include "../core/camui_test.h"
#include "card_double.h"
#include "core/SysFunc.h"
#include "devio.h"

TEST(KeepArea, TheKeepEntryOfTheAreaTableOrZero) {
    camtest::ScratchDir dir;
    ffat_card::Layout layout;
    ASSERT_TRUE(ffat_card::default_layout(8ull << 30, &layout));
    card_double::set_card(dir.path, layout);
    long want = long(layout.end[FFAT_PART_KEP] - layout.start[FFAT_PART_KEP]);
    EXPECT_GT(want, 1000);  // 4 % of 8 GiB in 64 KiB clusters
    EXPECT_EQ(want, readKeepAreaClusters(dir.path.c_str()));
    card_double::set_fault(card_double::Fault::RequestFails);
    EXPECT_EQ(0, readKeepAreaClusters(dir.path.c_str()));
    card_double::set_fault(card_double::Fault::OpenFails);
    EXPECT_EQ(0, readKeepAreaClusters(dir.path.c_str()));
    card_double::set_fault(card_double::Fault::None);
    devio_set_backend(nullptr);
}
