// Hands the window kit's reading of the primary screen to the analytics getters
// ("resolution", "dpi", "screen_inch"), which cannot ask the display themselves. Called once on
// the main thread at start-up: with the host once it was set, or with a reading made without a
// window for a run that shows none; without a display the getters keep their "unknown" values.
#pragma once

#include <optional>

#include "kits/uikit/host.h"

void HandScreenFactsToAnalytics(uikit::Host* host);
void HandScreenFactsToAnalytics(const std::optional<uikit::ScreenMetrics>& screen);
