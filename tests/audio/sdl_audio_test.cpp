// The one owner of SDL's audio subsystem, on SDL's dummy driver.

#include <cstdlib>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "audio/base/sdl_audio.h"
#include "tests/support/no_sound_card.h"

namespace {

using audio::SdlAudio;

using testsupport::kNoSoundCard;

bool running() {
    return SdlAudio::Locked([] { return SDL_WasInit(SDL_INIT_AUDIO) != 0; });
}

TEST(SdlAudio, TheSubsystemRunsWhileAnyReferenceIsHeld) {
    ASSERT_EQ(kNoSoundCard, 0);
    ASSERT_FALSE(running());
    {
        SdlAudio output;
        ASSERT_TRUE(output.Started()) << output.Error();
        {
            SdlAudio capture;
            EXPECT_TRUE(capture.Started());
        }
        EXPECT_TRUE(running()); // the capture's close left the output's subsystem
    }
    EXPECT_FALSE(running());
}

// Captures take and drop references on other threads while the output holds
// its own: the subsystem never stops under the output.
TEST(SdlAudio, ReferencesTakenAndDroppedOnManyThreadsKeepTheCount) {
    SdlAudio output;
    ASSERT_TRUE(output.Started()) << output.Error();
    std::vector<std::thread> captures;
    captures.reserve(4);
    for (int t = 0; t < 4; ++t) {
        captures.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                SdlAudio capture;
                EXPECT_TRUE(capture.Started());
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(running());
    for (std::thread &t : captures)
        t.join();
    EXPECT_TRUE(running());
}

} // namespace
