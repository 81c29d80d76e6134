/*
 * Copies the host's primary-screen size, horizontal DPI and physical size into the analytics
 * getters, or clears them when there is no host or screen.
 */
#include "installer/wrapper/screen_facts.h"

#include "kits/uikit/host.h"
#include "report/param_getters.h"

void HandScreenFactsToAnalytics(uikit::Host* host) {
  const auto screen = host != nullptr ? host->PrimaryScreen() : std::nullopt;
  if (!screen) {
    param::SetScreenFacts(std::nullopt);
    return;
  }
  param::SetScreenFacts(param::ScreenFacts{screen->width, screen->height, screen->dpi_x, screen->width_mm,
                                           screen->height_mm});
}
