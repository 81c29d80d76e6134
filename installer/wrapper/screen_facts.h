// Hands the window kit's reading of the primary screen to the analytics getters
// ("resolution", "dpi", "screen_inch"), which cannot ask the display themselves. Called once on
// the UI thread after the host was set; without a host or a display the getters keep their
// "unknown" values.
#pragma once

namespace uikit {
class Host;
}

void HandScreenFactsToAnalytics(uikit::Host* host);
