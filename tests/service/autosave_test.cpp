// The timers of the periodic saves: one slot per recipe with a period, armed at the first tick, run
// when the period has passed, and freed when no recipe names it any more. The recipes here have no
// image and no source, so a due period changes nothing but its timer.
#include "service/autosave.h"
#include "service/base/state.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

uint64_t g_now = 1000000;
uint64_t fake_clock() { return g_now; }

daemon_config g_cfg;  // too large for a test's stack frame

// `count` recipes /mnt/quil/<prefix><i> with a period of 100 + i seconds.
void set_recipes(const std::string& prefix, int count) {
    memset(&g_cfg, 0, sizeof g_cfg);
    for (int i = 0; i < count; ++i) {
        recipe& r = g_cfg.recipes[i];
        snprintf(r.mount_point, sizeof r.mount_point, "/mnt/quil/%s%d", prefix.c_str(), i);
        r.autosave = 100 + static_cast<uint32_t>(i);
        r.mountable = 1;
    }
    g_cfg.count = count;
}

uint64_t last_run(const std::string& prefix, int i) {
    const autosave_run* run = autosave_run_find(("/mnt/quil/" + prefix + std::to_string(i)).c_str());
    return run ? run->last : 0;
}

class AutosaveTimers : public testing::Test {
protected:
    void SetUp() override { autosave_set_clock(fake_clock); }
    void TearDown() override { autosave_set_clock(nullptr); }
    int tick() { return autosave_tick(&state_, &g_cfg); }

    service_state state_{-1, "/mnt/none.conf", 0};
};

// Every recipe keeps a slot of its own, also after a configuration of 32 other recipes took the place
// of the first: the slots of recipes that are gone are freed for them.
TEST_F(AutosaveTimers, EachRecipeHasItsOwnTimerAcrossConfigurations) {
    set_recipes("a", CONFIG_MAX_RECIPES);
    EXPECT_EQ(tick(), 60000);  // armed now; the nearest period (100 s) is beyond the longest wait
    for (int i = 0; i < CONFIG_MAX_RECIPES; ++i) EXPECT_EQ(last_run("a", i), g_now) << i;

    g_now += 30;
    set_recipes("b", CONFIG_MAX_RECIPES);
    EXPECT_EQ(tick(), 60000);
    for (int i = 0; i < CONFIG_MAX_RECIPES; ++i) {
        EXPECT_EQ(last_run("a", i), 0u) << i;
        EXPECT_EQ(last_run("b", i), g_now) << i;
    }

    // b0 (100 s) is due, b1 (101 s) a second later; the others keep their time.
    const uint64_t armed = g_now;
    g_now = armed + 100;
    EXPECT_EQ(tick(), 1000);
    EXPECT_EQ(last_run("b", 0), g_now);
    EXPECT_EQ(last_run("b", 1), armed);
    g_now = armed + 101;
    EXPECT_EQ(tick(), 1000);  // b2 (102 s) in a second
    EXPECT_EQ(last_run("b", 1), g_now);
    EXPECT_EQ(last_run("b", 2), armed);
}

// A recipe that loses its period loses its timer; given one again, it starts a new one.
TEST_F(AutosaveTimers, ARecipeWithoutAPeriodHasNoTimer) {
    set_recipes("c", 3);
    g_cfg.recipes[1].autosave = 0;
    tick();
    EXPECT_EQ(last_run("c", 0), g_now);
    EXPECT_EQ(autosave_run_find("/mnt/quil/c1"), nullptr);
    g_now += 50;
    g_cfg.recipes[0].noautosave = RECIPE_NOAUTOSAVE;
    g_cfg.recipes[1].autosave = 10;
    EXPECT_EQ(tick(), 10000);
    EXPECT_EQ(autosave_run_find("/mnt/quil/c0"), nullptr);
    EXPECT_EQ(last_run("c", 1), g_now);
    EXPECT_EQ(last_run("c", 2), g_now - 50);
}

}  // namespace
