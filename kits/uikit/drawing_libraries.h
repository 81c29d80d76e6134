// The libraries the kit paints with, Cairo and Pango (with PangoCairo, and GObject for the
// layouts' references), opened on first use instead of at start-up: a run without a display
// never paints, and mapping them with their dependencies (fonts, shaping, image formats) costs
// every start. Each function the kit calls is listed here once.
//
// LoadDrawingLibraries opens them all (once per process, any thread); when one cannot be used
// the kit paints nothing and has no window, as without GTK, and DrawingLibrariesFailure tells
// why. The accessors are for code that already holds a Cairo context or surface, or that saw
// LoadDrawingLibraries succeed; any thread.
#pragma once

#include <cairo.h>
#include <glib-object.h>
#include <pango/pangocairo.h>

#include <string>

#include "platform/library/on_demand_library.h"

namespace uikit {

#define KESTRIM_CAIRO_FUNCTIONS(X) \
  X(cairo_arc) \
  X(cairo_clip) \
  X(cairo_close_path) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_fill) \
  X(cairo_get_source) \
  X(cairo_image_surface_create) \
  X(cairo_image_surface_create_from_png_stream) \
  X(cairo_image_surface_get_height) \
  X(cairo_image_surface_get_width) \
  X(cairo_move_to) \
  X(cairo_new_sub_path) \
  X(cairo_paint) \
  X(cairo_pattern_set_filter) \
  X(cairo_rectangle) \
  X(cairo_restore) \
  X(cairo_save) \
  X(cairo_scale) \
  X(cairo_set_line_width) \
  X(cairo_set_operator) \
  X(cairo_set_source_rgba) \
  X(cairo_set_source_surface) \
  X(cairo_stroke) \
  X(cairo_surface_destroy) \
  X(cairo_surface_status) \
  X(cairo_surface_write_to_png) \
  X(cairo_translate)
KESTRIM_LIBRARY_TABLE(CairoApi, KESTRIM_CAIRO_FUNCTIONS)

#define KESTRIM_PANGO_FUNCTIONS(X) \
  X(pango_font_description_free) \
  X(pango_font_description_new) \
  X(pango_font_description_set_absolute_size) \
  X(pango_font_description_set_family) \
  X(pango_font_description_set_weight) \
  X(pango_layout_get_pixel_size) \
  X(pango_layout_set_alignment) \
  X(pango_layout_set_ellipsize) \
  X(pango_layout_set_font_description) \
  X(pango_layout_set_text) \
  X(pango_layout_set_width) \
  X(pango_layout_set_wrap)
KESTRIM_LIBRARY_TABLE(PangoApi, KESTRIM_PANGO_FUNCTIONS)

#define KESTRIM_PANGO_CAIRO_FUNCTIONS(X) \
  X(pango_cairo_create_layout) \
  X(pango_cairo_show_layout)
KESTRIM_LIBRARY_TABLE(PangoCairoApi, KESTRIM_PANGO_CAIRO_FUNCTIONS)

#define KESTRIM_GOBJECT_FUNCTIONS(X) X(g_object_unref)
KESTRIM_LIBRARY_TABLE(GObjectApi, KESTRIM_GOBJECT_FUNCTIONS)

// Opens the drawing libraries on the first call (later calls wait for it); false when one of
// them cannot be used.
bool LoadDrawingLibraries();

// Why the drawing libraries cannot be used; "" when they were opened, or before anything
// needed them.
std::string DrawingLibrariesFailure();

const CairoApi& Cairo();
const PangoApi& Pango();
const PangoCairoApi& PangoCairo();
const GObjectApi& GObject();

}  // namespace uikit
