/*
 * Hands the window kit's primary-screen reading to the analytics getters, or clears their screen
 * facts when there is none.
 */
#include "installer/frontend/screen_facts.h"

#include "report/param_getters.h"

void HandScreenFactsToAnalytics(uikit::Host* host) {
  // A null host counts the same as no display.
  HandScreenFactsToAnalytics(host != nullptr ? host->PrimaryScreen() : std::nullopt);
}

void HandScreenFactsToAnalytics(const std::optional<uikit::ScreenMetrics>& screen) {
  if (!screen) {
    param::SetScreenFacts(std::nullopt);
    return;
  }
  param::SetScreenFacts(param::ScreenFacts{screen->width, screen->height, screen->dpi_x, screen->width_mm,
                                           screen->height_mm});
}
