/*
 * Keeps one on-demand handle for each drawing library, named by its shared-object name. It opens
 * them together and reports the first failure. The accessors dereference the table that Load
 * returns.
 */
#include "kits/uikit/drawing_libraries.h"

namespace uikit {
namespace {

constinit platform::OnDemandLibrary<CairoApi> g_cairo("libcairo.so.2");
constinit platform::OnDemandLibrary<PangoApi> g_pango("libpango-1.0.so.0");
constinit platform::OnDemandLibrary<PangoCairoApi> g_pango_cairo("libpangocairo-1.0.so.0");
constinit platform::OnDemandLibrary<GObjectApi> g_gobject("libgobject-2.0.so.0");

}  // namespace

// The && chain stops at the first library that fails, so the ones after it are not opened.
bool LoadDrawingLibraries() {
  return g_cairo.Load() != nullptr && g_pango.Load() != nullptr && g_pango_cairo.Load() != nullptr &&
         g_gobject.Load() != nullptr;
}

std::string DrawingLibrariesFailure() {
  // Checked in the same order as the loading, so the failure reported is the first one.
  for (std::string failure : {g_cairo.Failure(), g_pango.Failure(), g_pango_cairo.Failure(), g_gobject.Failure()}) {
    if (!failure.empty()) return failure;
  }
  return {};
}

// These dereference the result of Load, so they need the loading to have succeeded.
const CairoApi& Cairo() { return *g_cairo.Load(); }
const PangoApi& Pango() { return *g_pango.Load(); }
const PangoCairoApi& PangoCairo() { return *g_pango_cairo.Load(); }
const GObjectApi& GObject() { return *g_gobject.Load(); }

}  // namespace uikit
