/*
 * Builds the skin's control tree and lays out, hit-tests and paints it. Skin elements become
 * controls through CreateControl, and each attribute goes to the most derived SetAttribute, which
 * falls back to its base class. Setters tell the attached window that it needs a new layout or a
 * repaint. A layout pass runs top-down through SetPos: a container takes its inset off its own
 * rectangle, lets LayoutChildren place the flow children and then places the floating ones. FindAt
 * and Paint walk the children in matching orders, so the control drawn on top is the one that is
 * hit.
 */
#include "kits/uikit/controls.h"

#include <algorithm>

#include "kits/uikit/painter.h"
#include "kits/uikit/window.h"

namespace uikit {

// Counts code points by their lead bytes only, so a multi-byte character is never cut apart;
// malformed UTF-8 is counted the same way, without any check. An empty text has no starts and
// always comes back as it is.
std::string ElideMiddle(std::string_view text, std::size_t keep) {
  // Byte offsets of the code points (lead bytes), then the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  // keep 5 on "abcdefgh" gives head 3 and tail 2: "abc" + "…" + the text from starts[6], which is
  // "abc…gh". With keep 0 the result is "…" alone.
  if (starts.size() <= keep) return std::string(text);
  const std::size_t head = (keep + 1) / 2;
  const std::size_t tail = keep - head;
  std::string out(text.substr(0, starts[head]));
  out += "…";
  // The tail > 0 test is needed because starts[starts.size() - 0] would be one past the end.
  if (tail > 0) out += text.substr(starts[starts.size() - tail]);
  return out;
}
namespace {

// Tokens are split on commas and spaces, and each one changes a single part of align in place.
// Parts the value does not mention keep their earlier setting, so the Button constructor's center
// survives a later "top". An unknown token returns false, but the tokens before it have already
// been applied.
bool ParseAlign(std::string_view value, TextAlign& align) {
  bool any = false;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(", ", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(start, end - start);
    start = end + 1;
    // A separator pair such as ", " produces an empty token here. The loop condition lets the last
    // token, which ends at value.size(), be read before start goes past it.
    if (token.empty()) continue;
    any = true;
    if (token == "left") align.h = TextAlign::H::kLeft;
    else if (token == "center") align.h = TextAlign::H::kCenter;
    else if (token == "right") align.h = TextAlign::H::kRight;
    else if (token == "top") align.v = TextAlign::V::kTop;
    else if (token == "vcenter") align.v = TextAlign::V::kCenter;
    else if (token == "bottom") align.v = TextAlign::V::kBottom;
    else if (token == "wrap") align.wrap = true;
    else return false;
  }
  // A value made only of separators, or an empty value, changes nothing and reports false.
  return any;
}

// The field is written only when parsing succeeded; on a bad value it keeps its old contents and
// the attribute is reported as not applied.
template <typename T, typename P>
bool Assign(T& field, std::optional<P> parsed) {
  if (!parsed) return false;
  field = *parsed;
  return true;
}

// A flow child's size along the layout: fixed, or 0 (stretch).
bool TakesPart(const Control& c) { return c.IsVisible() && !c.is_floating(); }

}  // namespace

Control::Control() = default;
Control::~Control() = default;

// The names are checked one by one. A bad value returns false from Assign and leaves the member
// unchanged.
bool Control::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "name") { name_ = std::string(value); return true; }
  if (name == "width") {
    if (value == "auto") { auto_width_ = true; return true; }
    // A numeric width sets fixed_width_ but leaves auto_width_ as it was.
    return Assign(fixed_width_, ParseInt(value));
  }
  if (name == "height") return Assign(fixed_height_, ParseInt(value));
  if (name == "autocalcwidth") return Assign(auto_width_, ParseBool(value));
  if (name == "padding") return Assign(padding_, ParseRect(value));
  if (name == "visible") return Assign(visible_, ParseBool(value));
  if (name == "enabled") return Assign(enabled_, ParseBool(value));
  if (name == "mouse") return Assign(mouse_enabled_, ParseBool(value));
  if (name == "text") { text_ = std::string(value); return true; }
  if (name == "textcolor") return Assign(text_color_, ParseColor(value));
  if (name == "disabledtextcolor") return Assign(disabled_text_color_, ParseColor(value));
  if (name == "font") return Assign(font_, ParseInt(value));
  if (name == "textpadding") return Assign(text_padding_, ParseRect(value));
  if (name == "align") return ParseAlign(value, align_);
  if (name == "bkimage") { bk_image_ = std::string(value); return true; }
  if (name == "bkcolor") return Assign(bk_color_, ParseColor(value));
  if (name == "bordercolor") return Assign(border_color_, ParseColor(value));
  if (name == "borderround") return Assign(border_round_, ParseSize(value));
  if (name == "float") return Assign(floating_, ParseBool(value));
  if (name == "pos") return Assign(float_pos_, ParseRect(value));
  // Marks a text as coming from the skin's own strings; the text is used as it stands.
  if (name == "resourcetext") return ParseBool(value).has_value();
  return false;
}

// Visibility needs a layout rather than just a repaint, because hidden children are left out of
// the flow and the others are spread over their room.
void Control::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  NeedLayout();
}

void Control::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  NeedPaint();
}

void Control::SetText(std::string text) {
  if (text_ == text) return;
  text_ = std::move(text);
  // With auto_width_ the text feeds EstimateSize, so a new text can change the width the layout
  // gives this control.
  if (auto_width_) NeedLayout();
  else NeedPaint();
}

// Unlike the setters above, these do not compare with the old value, so every call marks the
// window again.
void Control::SetTextColor(Color color) { text_color_ = color; NeedPaint(); }
void Control::SetTextPadding(const Rect& padding) { text_padding_ = padding; NeedLayout(); }
void Control::SetBkImage(std::string image) { bk_image_ = std::move(image); NeedPaint(); }
void Control::SetPadding(const Rect& padding) { padding_ = padding; NeedLayout(); }

// Before AttachTo has given the control a window, both NeedLayout and NeedPaint do nothing.
void Control::NeedLayout() {
  if (window_ != nullptr) window_->NeedLayout();
}

void Control::NeedPaint() {
  if (window_ != nullptr) window_->NeedPaint();
}

// The virtual AttachChildren lets a container pass the window down to its whole subtree, so a
// subtree built before it was added to a window gets one later.
void Control::AttachTo(Control* parent, Window* window) {
  parent_ = parent;
  window_ = window;
  AttachChildren(window);
}

// The height is always fixed_height_, where 0 means stretch. With autocalcwidth the width is the
// unwrapped text width plus the left and right text padding, and it replaces fixed_width_.
Size Control::EstimateSize(Size available, const TextMeasurer& measurer) const {
  (void)available;
  Size size{fixed_width_, fixed_height_};
  if (auto_width_) {
    const Size text = measurer.MeasureText(text_, font_, -1);
    size.cx = text.cx + text_padding_.left + text_padding_.right;
  }
  return size;
}

void Control::SetPos(const Rect& rect, const TextMeasurer& measurer) {
  (void)measurer;
  pos_ = rect;
}

// mouse_enabled_ is not looked at here.
Control* Control::FindAt(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  return this;
}

// Color 0 stands for "not set" for the background, the border and the disabled text color. The
// order is fill, image, border, then text on top.
void Control::Paint(Painter& painter) const {
  if (bk_color_ != 0) painter.FillColor(pos_, bk_color_, border_round_);
  if (!bk_image_.empty()) painter.DrawImage(bk_image_, pos_);
  if (border_color_ != 0) painter.StrokeRect(pos_, border_color_, border_round_);
  PaintText(painter, (!enabled_ && disabled_text_color_ != 0) ? disabled_text_color_ : text_color_);
}

// The text is drawn inside pos_ shrunk by text_padding_ on each side.
void Control::PaintText(Painter& painter, Color color) const {
  if (text_.empty()) return;
  Rect r = pos_;
  r.left += text_padding_.left;
  r.top += text_padding_.top;
  r.right -= text_padding_.right;
  r.bottom -= text_padding_.bottom;
  painter.DrawText(text_, r, font_, color, align_);
}

// ---- Container

bool Container::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "inset") return Assign(inset_, ParseRect(value));
  return Control::SetAttribute(name, value);
}

// The child takes this container's current window, which may be null; a later AttachTo on the
// container reaches the child through AttachChildren.
void Container::Add(std::unique_ptr<Control> child) {
  child->AttachTo(this, window());
  children_.push_back(std::move(child));
  NeedLayout();
}

void Container::AttachChildren(Window* window) {
  for (auto& child : children_) child->AttachTo(this, window);
}

// Flow children are placed before floating ones, and both are placed inside the rectangle less the
// inset.
void Container::SetPos(const Rect& rect, const TextMeasurer& measurer) {
  Control::SetPos(rect, measurer);
  Rect inner{rect.left + inset_.left, rect.top + inset_.top, rect.right - inset_.right,
             rect.bottom - inset_.bottom};
  LayoutChildren(inner, measurer);
  PlaceFloating(inner, measurer);
}

// Each child fills inner less its own padding. A nonzero estimated size cuts it back from the
// top-left corner, so the children overlap.
void Container::LayoutChildren(const Rect& inner, const TextMeasurer& measurer) {
  // A plain container stacks its children on top of each other, each inside its padding.
  for (auto& child : children_) {
    if (!TakesPart(*child)) continue;
    const Rect& p = child->padding();
    Rect r{inner.left + p.left, inner.top + p.top, inner.right - p.right, inner.bottom - p.bottom};
    const Size sz = child->EstimateSize({inner.width(), inner.height()}, measurer);
    if (sz.cx > 0) r.right = r.left + sz.cx;
    if (sz.cy > 0) r.bottom = r.top + sz.cy;
    child->SetPos(r, measurer);
  }
}

void Container::PlaceFloating(const Rect& inner, const TextMeasurer& measurer) {
  for (auto& child : children_) {
    if (!child->IsVisible() || !child->is_floating()) continue;
    const Rect& f = child->float_pos();
    // float_pos holds offsets from inner's top-left corner, not insets. With inner at (100,50) and
    // pos 10,5,60,25, the child gets the rectangle 110,55 to 160,75.
    child->SetPos({inner.left + f.left, inner.top + f.top, inner.left + f.right, inner.top + f.bottom}, measurer);
  }
}

// A point outside the container never reaches its children. The first pass tries the floating
// children and the second the flow ones, each from last to first, and the container itself is the
// answer when no child is hit.
Control* Container::FindAt(int x, int y) {
  if (!IsVisible() || !pos().Contains(x, y)) return nullptr;
  // Later children are drawn above earlier ones, floating ones above all.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      if ((*it)->is_floating() != (pass == 0)) continue;
      if (Control* hit = (*it)->FindAt(x, y)) return hit;
    }
  }
  return this;
}

// The clip keeps children inside the container's rectangle. Flow children are painted before
// floating ones, in the reverse of the FindAt order.
void Container::Paint(Painter& painter) const {
  Control::Paint(painter);
  painter.PushClip(pos());
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& child : children_) {
      if (!child->IsVisible() || child->is_floating() != (pass == 1)) continue;
      child->Paint(painter);
    }
  }
  painter.PopClip();
}

namespace {

// Stacks the children that take part along one axis: paddings and fixed sizes first, children
// without a size along the axis share what is left equally, and across the axis a child
// without a size fills the box.
void StackChildren(const Container& box, bool vertical, const Rect& inner, const TextMeasurer& measurer) {
  // EstimateSize runs once in each of the two passes for every child. room equals available, and
  // both are the inner size.
  const Size available{inner.width(), inner.height()};
  const auto along = [vertical](Size& s) -> int& { return vertical ? s.cy : s.cx; };
  const auto across = [vertical](Size& s) -> int& { return vertical ? s.cx : s.cy; };
  const auto before = [vertical](const Rect& r) { return vertical ? r.top : r.left; };
  const auto after = [vertical](const Rect& r) { return vertical ? r.bottom : r.right; };
  const auto side = [vertical](const Rect& r) { return vertical ? r.left : r.top; };
  const auto other_side = [vertical](const Rect& r) { return vertical ? r.right : r.bottom; };
  Size room = available;

  // The first pass sums the paddings along the axis and the nonzero sizes, and counts the children
  // whose size along the axis is 0.
  int fixed = 0;
  int adjustables = 0;
  for (auto& child : box.children()) {
    if (!TakesPart(*child)) continue;
    Size sz = child->EstimateSize(available, measurer);
    fixed += before(child->padding()) + after(child->padding());
    if (along(sz) == 0) ++adjustables;
    else fixed += along(sz);
  }
  // Vertically, with 300 px of room, a 40 px child with 5 px padding above and below, and two
  // children of height 0: fixed is 50 and expand is 125, so the three are placed at 5..45, 50..175
  // and 175..300. The remainder of the division stays unused, and when the fixed parts overflow
  // the stretching children get 0.
  const int expand = adjustables > 0 ? std::max(0, along(room) - fixed) / adjustables : 0;
  int at = before(inner);
  for (auto& child : box.children()) {
    if (!TakesPart(*child)) continue;
    const Rect& p = child->padding();
    Size sz = child->EstimateSize(available, measurer);
    if (along(sz) == 0) along(sz) = expand;
    // A child without a size across the axis fills the room across, less its side paddings, and is
    // clamped at 0.
    if (across(sz) == 0) across(sz) = std::max(0, across(room) - side(p) - other_side(p));
    at += before(p);
    const int edge = side(inner) + side(p);
    child->SetPos(vertical ? Rect{edge, at, edge + sz.cx, at + sz.cy} : Rect{at, edge, at + sz.cx, edge + sz.cy},
                  measurer);
    at += along(sz) + after(p);
  }
}

}  // namespace

void VerticalLayout::LayoutChildren(const Rect& inner, const TextMeasurer& measurer) {
  StackChildren(*this, true, inner, measurer);
}

void HorizontalLayout::LayoutChildren(const Rect& inner, const TextMeasurer& measurer) {
  StackChildren(*this, false, inner, measurer);
}

// ---- Button

Button::Button() { SetAttribute("align", "center"); }

bool Button::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "normalimage") { normal_image_ = std::string(value); return true; }
  if (name == "hotimage") { hot_image_ = std::string(value); return true; }
  if (name == "pushedimage") { pushed_image_ = std::string(value); return true; }
  if (name == "disabledimage") { disabled_image_ = std::string(value); return true; }
  return Label::SetAttribute(name, value);
}

void Button::SetNormalImage(std::string image) { normal_image_ = std::move(image); NeedPaint(); }
void Button::SetHotImage(std::string image) { hot_image_ = std::move(image); NeedPaint(); }
void Button::SetPushedImage(std::string image) { pushed_image_ = std::move(image); NeedPaint(); }

void Button::SetHot(bool hot) {
  if (hot_ != hot) { hot_ = hot; NeedPaint(); }
}

void Button::SetPushed(bool pushed) {
  if (pushed_ != pushed) { pushed_ = pushed; NeedPaint(); }
}

// A disabled button falls back to the normal image. A pushed button without a pushed image shows
// the hot image if there is one.
const std::string& Button::StateImage() const {
  if (!IsEnabled()) return disabled_image_.empty() ? normal_image_ : disabled_image_;
  if (pushed_ && !pushed_image_.empty()) return pushed_image_;
  if ((hot_ || pushed_) && !hot_image_.empty()) return hot_image_;
  return normal_image_;
}

// The border color is not drawn for buttons. The state image is drawn over the background and
// under the text.
void Button::Paint(Painter& painter) const {
  if (bk_color() != 0) painter.FillColor(pos(), bk_color(), border_round());
  if (!bk_image().empty()) painter.DrawImage(bk_image(), pos());
  const std::string& image = StateImage();
  if (!image.empty()) painter.DrawImage(image, pos());
  PaintText(painter, (!IsEnabled() && disabled_text_color() != 0) ? disabled_text_color() : text_color());
}

// ---- Option

bool Option::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "selected") return Assign(selected_, ParseBool(value));
  if (name == "selectedimage") { selected_image_ = std::string(value); return true; }
  return Button::SetAttribute(name, value);
}

// Setting the current value again changes nothing and sends nothing. The notification also needs
// an attached window.
void Option::Selected(bool selected, bool notify) {
  if (selected_ == selected) return;
  selected_ = selected;
  NeedPaint();
  if (notify && window() != nullptr) window()->SendNotify(this, "selectchanged");
}


// A selected option with a selected image draws only the background image, that image and the text
// in the normal color: no background color, no state image and no disabled color.
void Option::Paint(Painter& painter) const {
  if (selected_ && !selected_image_.empty()) {
    if (!bk_image().empty()) painter.DrawImage(bk_image(), pos());
    painter.DrawImage(selected_image_, pos());
    PaintText(painter, text_color());
    return;
  }
  Button::Paint(painter);
}

// ---- Edit

bool Edit::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "nativebkcolor") return Assign(native_bk_color_, ParseColor(value));
  if (name == "focusbordercolor") return Assign(focus_border_color_, ParseColor(value));
  // The value is only checked to be a boolean; nothing is stored.
  if (name == "readonly") return ParseBool(value).has_value();
  return Label::SetAttribute(name, value);
}

// Label::Paint runs afterwards, so a bkcolor is filled over the native background color.
void Edit::Paint(Painter& painter) const {
  if (native_bk_color_ != 0) painter.FillColor(pos(), native_bk_color_, border_round());
  Label::Paint(painter);
}

// ---- Progress

bool Progress::SetAttribute(std::string_view name, std::string_view value) {
  // Unlike SetValue, these attributes are stored without clamping.
  if (name == "min") return Assign(min_, ParseInt(value));
  if (name == "max") return Assign(max_, ParseInt(value));
  if (name == "value") return Assign(value_, ParseInt(value));
  if (name == "foreimage") { fore_image_ = std::string(value); return true; }
  if (name == "hor") return ParseBool(value).has_value();
  return Label::SetAttribute(name, value);
}

void Progress::SetValue(int value) {
  // std::clamp needs its lower bound at or below the upper one, hence the max. When max_ is below
  // min_ every value becomes min_.
  value = std::clamp(value, min_, std::max(min_, max_));
  if (value_ != value) { value_ = value; NeedPaint(); }
}


void Progress::Paint(Painter& painter) const {
  const Size round = border_round();
  painter.PushClip(pos(), round);
  if (bk_color() != 0) painter.FillColor(pos(), bk_color(), round);
  if (!bk_image().empty()) painter.DrawImage(bk_image(), pos());
  // The check max_ > min_ keeps the division from being by zero. A bar 200 px wide with a range of
  // 0..100 and the value 30 gets a done width of 60 px; the product is taken as long long so that
  // it cannot overflow an int.
  if (max_ > min_ && value_ > min_ && !fore_image_.empty()) {
    Rect done = pos();
    done.right = done.left + static_cast<int>(static_cast<long long>(pos().width()) * (value_ - min_) / (max_ - min_));
    painter.PushClip(done);
    painter.DrawImage(fore_image_, pos());
    painter.PopClip();
  }
  painter.PopClip();
  // The text is painted after the rounded clip is popped, so it is not cut by the rounding.
  PaintText(painter, text_color());
}

std::unique_ptr<Control> CreateControl(std::string_view element) {
  if (element == "Control") return std::make_unique<Control>();
  if (element == "Container") return std::make_unique<Container>();
  if (element == "VerticalLayout") return std::make_unique<VerticalLayout>();
  if (element == "HorizontalLayout") return std::make_unique<HorizontalLayout>();
  // Both element names produce the same plain Label.
  if (element == "Label" || element == "Text") return std::make_unique<Label>();
  if (element == "Button") return std::make_unique<Button>();
  if (element == "Option") return std::make_unique<Option>();
  if (element == "Edit") return std::make_unique<Edit>();
  if (element == "Progress") return std::make_unique<Progress>();
  return nullptr;
}

}  // namespace uikit
