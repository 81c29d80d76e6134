/*
 * Turns a skin's XML text into a Skin. ParseSkin loads the document with pugixml and requires a
 * Window element. It reads that element's attributes through ParseWindow, then walks its element
 * children, collecting each Font through ParseFont and building a single control tree through
 * ParseControl, which recurses into nested elements. Each control is created from its element name
 * and parses its own attributes. Each helper stops at the first failure and reports it through
 * Fail, so a skin is either read in full or not returned at all.
 */
#include "kits/uikit/skin.h"

#include <pugixml.hpp>

namespace uikit {
namespace {

// Always returns false, so bool helpers can write "return Fail(...)"; callers returning pointers
// or optionals call it and then return their own empty value.
bool Fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// Every attribute must be a known name with a value its parser accepts: an unknown name leaves ok
// false and fails exactly like a malformed value.
bool ParseWindow(const pugi::xml_node& node, WindowAttributes& attrs, std::string* error) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = a.name();
    const std::string_view value = a.value();
    bool ok = false;
    if (name == "size") {
      auto v = ParseSize(value);
      if ((ok = v.has_value())) attrs.size = *v;
    } else if (name == "maxinfo") {
      auto v = ParseSize(value);
      if ((ok = v.has_value())) attrs.max_size = *v;
    } else if (name == "caption") {
      auto v = ParseRect(value);
      if ((ok = v.has_value())) attrs.caption = *v;
    } else if (name == "bktrans") {
      auto v = ParseBool(value);
      if ((ok = v.has_value())) attrs.transparent = *v;
    } else if (name == "roundcorner") {
      auto v = ParseSize(value);
      if ((ok = v.has_value())) attrs.round_corner = *v;
    } else if (name == "shadowsize") {
      auto v = ParseInt(value);
      if ((ok = v.has_value())) attrs.shadow_size = *v;
    } else if (name == "shadowcolor") {
      auto v = ParseColor(value);
      if ((ok = v.has_value())) attrs.shadow_color = *v;
    } else if (name == "shadowdarkness") {
      auto v = ParseInt(value);
      if ((ok = v.has_value())) attrs.shadow_darkness = *v;
    }
    if (!ok) return Fail(error, "Window: bad attribute " + std::string(name) + "=\"" + std::string(value) + "\"");
  }
  // A size is required: an absent size, or one like "0,300", fails here.
  if (attrs.size.cx <= 0 || attrs.size.cy <= 0) return Fail(error, "Window: no size");
  // An absent maxinfo, or one with zero width, falls back to the window size, so size="400,300"
  // alone gives a max_size of 400x300.
  if (attrs.max_size.cx == 0) attrs.max_size = attrs.size;
  return true;
}

// Same strictness as the window: any other attribute name fails. An empty family name, or a size
// of zero or less, is rejected; duplicate ids are not checked.
bool ParseFont(const pugi::xml_node& node, FontDef& font, std::string* error) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = a.name();
    bool ok = false;
    if (name == "id") {
      auto v = ParseInt(a.value());
      if ((ok = v.has_value())) font.id = *v;
    } else if (name == "name") {
      font.family = a.value();
      ok = !font.family.empty();
    } else if (name == "size") {
      auto v = ParseInt(a.value());
      if ((ok = v.has_value() && *v > 0)) font.size = *v;
    } else if (name == "bold") {
      auto v = ParseBool(a.value());
      if ((ok = v.has_value())) font.bold = *v;
    } else if (name == "default") {
      auto v = ParseBool(a.value());
      if ((ok = v.has_value())) font.is_default = *v;
    }
    if (!ok) return Fail(error, "Font: bad attribute " + std::string(name));
  }
  return true;
}

// Controls are parsed, laid out, painted and freed by recursion: a skin nested deeper than any
// real one is refused before it can exhaust the stack.
constexpr int kMaxControlDepth = 64;

// depth counts the root control as 1, so a control at level 65 is refused before it is created.
std::unique_ptr<Control> ParseControl(const pugi::xml_node& node, std::string* error, int depth = 1) {
  if (depth > kMaxControlDepth) {
    Fail(error, "controls nested deeper than " + std::to_string(kMaxControlDepth) + " levels");
    return nullptr;
  }
  std::unique_ptr<Control> control = CreateControl(node.name());
  if (!control) {
    Fail(error, "unknown control " + std::string(node.name()));
    return nullptr;
  }
  for (const pugi::xml_attribute& a : node.attributes()) {
    // The control decides which attributes it knows. The name shown in the message reflects only
    // the attributes applied before the bad one.
    if (!control->SetAttribute(a.name(), a.value())) {
      Fail(error, std::string(node.name()) + " \"" + control->name() + "\": bad attribute " + a.name() + "=\"" +
                      a.value() + "\"");
      return nullptr;
    }
  }
  // Only containers may hold child elements; text and comment nodes are skipped in either case.
  auto* container = dynamic_cast<Container*>(control.get());
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (container == nullptr) {
      Fail(error, std::string(node.name()) + " \"" + control->name() + "\" cannot hold " + child.name());
      return nullptr;
    }
    auto sub = ParseControl(child, error, depth + 1);
    // A failing child abandons the whole partly built subtree, which the unique_ptr frees on
    // return.
    if (!sub) return nullptr;
    container->Add(std::move(sub));
  }
  return control;
}

}  // namespace

std::optional<Skin> ParseSkin(std::string_view xml, std::string* error) {
  pugi::xml_document doc;
  // load_buffer reads exactly xml.size() bytes, so the view need not be null-terminated.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    Fail(error, std::string("XML: ") + parsed.description() + " at offset " + std::to_string(parsed.offset));
    return std::nullopt;
  }
  const pugi::xml_node window = doc.child("Window");
  if (!window) {
    Fail(error, "no Window element");
    return std::nullopt;
  }
  Skin skin;
  if (!ParseWindow(window, skin.window, error)) return std::nullopt;
  // Font elements may come before or after the root control; their order is kept in fonts.
  for (const pugi::xml_node& child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "Font") {
      FontDef font;
      if (!ParseFont(child, font, error)) return std::nullopt;
      skin.window.fonts.push_back(font);
      continue;
    }
    // Any second non-Font element fails, even a valid control.
    if (skin.root) {
      Fail(error, "more than one root control");
      return std::nullopt;
    }
    skin.root = ParseControl(child, error);
    if (!skin.root) return std::nullopt;
  }
  if (!skin.root) {
    Fail(error, "no root control");
    return std::nullopt;
  }
  return skin;
}

}  // namespace uikit
