// The controls a skin is made of: layouts (vertical, horizontal), labels, buttons, options
// (check boxes), edits and progress bars, with the attributes the skins use. Controls belong to
// their window; only the window's (UI) thread touches them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kits/uikit/geometry.h"

namespace uikit {

class Painter;
class Window;

// Measures a text in one of the window's fonts; used for controls sized by their text.
class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual Size MeasureText(std::string_view text, int font, int wrap_width) const = 0;
};

// `text` with its middle replaced by "…" so that `keep` of its characters (UTF-8 code points)
// stay, the first half before it and the rest after; a text of at most `keep` characters comes
// back whole.
std::string ElideMiddle(std::string_view text, std::size_t keep);

struct TextAlign {
  enum class H { kLeft, kCenter, kRight } h = H::kLeft;
  enum class V { kTop, kCenter, kBottom } v = V::kCenter;
  bool wrap = false;
};

class Control {
 public:
  Control();
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The skin's element name ("Button", "VerticalLayout", ...).
  virtual std::string_view TypeName() const { return "Control"; }

  // One skin attribute; false when the attribute is unknown to this control or its value is bad.
  virtual bool SetAttribute(std::string_view name, std::string_view value);

  const std::string& name() const { return name_; }

  bool IsVisible() const { return visible_; }
  void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool IsMouseEnabled() const { return mouse_enabled_; }

  const std::string& GetText() const { return text_; }
  void SetText(std::string text);
  Color text_color() const { return text_color_; }
  void SetTextColor(Color color);
  Color disabled_text_color() const { return disabled_text_color_; }
  int font() const { return font_; }
  const Rect& text_padding() const { return text_padding_; }
  void SetTextPadding(const Rect& padding);
  const TextAlign& text_align() const { return align_; }

  const std::string& bk_image() const { return bk_image_; }
  void SetBkImage(std::string image);
  Color bk_color() const { return bk_color_; }
  Size border_round() const { return border_round_; }

  const Rect& padding() const { return padding_; }
  void SetPadding(const Rect& padding);
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  bool auto_width() const { return auto_width_; }
  bool is_floating() const { return floating_; }
  const Rect& float_pos() const { return float_pos_; }

  // The place given by the last layout, in window client coordinates.
  const Rect& pos() const { return pos_; }

  Control* parent() const { return parent_; }
  Window* window() const { return window_; }

  // The size this control asks of its layout; 0 in a direction means "stretch".
  virtual Size EstimateSize(Size available, const TextMeasurer& measurer) const;
  virtual void SetPos(const Rect& rect, const TextMeasurer& measurer);
  // The deepest visible control under a point (children first), or nothing.
  virtual Control* FindAt(int x, int y);
  virtual void Paint(Painter& painter) const;

  // Whether a click on it is a click (buttons and options).
  virtual bool IsClickable() const { return false; }

  // Marks the window for a new layout (after a change of size, padding or visibility) or a
  // repaint.
  void NeedLayout();
  void NeedPaint();

 protected:
  void PaintText(Painter& painter, Color color) const;

 private:
  friend class Container;
  friend class Window;
  void AttachTo(Control* parent, Window* window);
  virtual void AttachChildren(Window* window) { (void)window; }

  std::string name_;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  std::string text_;
  Color text_color_ = 0xff000000;
  Color disabled_text_color_ = 0;
  int font_ = -1;
  Rect text_padding_;
  TextAlign align_;
  std::string bk_image_;
  Color bk_color_ = 0;
  Color border_color_ = 0;
  Size border_round_;
  Rect padding_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  bool auto_width_ = false;
  bool floating_ = false;
  Rect float_pos_;
  Rect pos_;
  Control* parent_ = nullptr;
  Window* window_ = nullptr;
};

class Container : public Control {
 public:
  std::string_view TypeName() const override { return "Container"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;

  void Add(std::unique_ptr<Control> child);
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  const Rect& inset() const { return inset_; }

  void SetPos(const Rect& rect, const TextMeasurer& measurer) override;
  Control* FindAt(int x, int y) override;
  void Paint(Painter& painter) const override;

 protected:
  // Places the children that take part in the flow inside `inner`.
  virtual void LayoutChildren(const Rect& inner, const TextMeasurer& measurer);
  void PlaceFloating(const Rect& inner, const TextMeasurer& measurer);

 private:
  void AttachChildren(Window* window) override;
  std::vector<std::unique_ptr<Control>> children_;
  Rect inset_;
};

// Children top to bottom; a child without a height shares what the fixed ones leave.
class VerticalLayout : public Container {
 public:
  std::string_view TypeName() const override { return "VerticalLayout"; }

 protected:
  void LayoutChildren(const Rect& inner, const TextMeasurer& measurer) override;
};

// Children left to right; a child without a width shares what the fixed ones leave.
class HorizontalLayout : public Container {
 public:
  std::string_view TypeName() const override { return "HorizontalLayout"; }

 protected:
  void LayoutChildren(const Rect& inner, const TextMeasurer& measurer) override;
};

class Label : public Control {
 public:
  std::string_view TypeName() const override { return "Label"; }
};

class Button : public Label {
 public:
  Button();
  std::string_view TypeName() const override { return "Button"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  bool IsClickable() const override { return true; }
  void Paint(Painter& painter) const override;

  void SetNormalImage(std::string image);
  void SetHotImage(std::string image);
  void SetPushedImage(std::string image);
  const std::string& normal_image() const { return normal_image_; }
  const std::string& hot_image() const { return hot_image_; }
  const std::string& pushed_image() const { return pushed_image_; }

  // Pointer states, set by the window.
  bool hot() const { return hot_; }
  bool pushed() const { return pushed_; }
  void SetHot(bool hot);
  void SetPushed(bool pushed);

 protected:
  const std::string& StateImage() const;

 private:
  std::string normal_image_;
  std::string hot_image_;
  std::string pushed_image_;
  std::string disabled_image_;
  bool hot_ = false;
  bool pushed_ = false;
};

// A check box: a click toggles it ("click" is sent first, then "selectchanged").
class Option : public Button {
 public:
  std::string_view TypeName() const override { return "Option"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Painter& painter) const override;

  bool IsSelected() const { return selected_; }
  // Changes the selection; with notify a change sends "selectchanged".
  void Selected(bool selected, bool notify = true);

 private:
  bool selected_ = false;
  std::string selected_image_;
};

// A one-line text field; disabled it is read-only and only shows its text.
class Edit : public Label {
 public:
  std::string_view TypeName() const override { return "Edit"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Painter& painter) const override;

 private:
  Color native_bk_color_ = 0;
  Color focus_border_color_ = 0;
};

class Progress : public Label {
 public:
  std::string_view TypeName() const override { return "Progress"; }
  bool SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Painter& painter) const override;

  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  int GetValue() const { return value_; }
  // Kept between the minimum and the maximum.
  void SetValue(int value);

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::string fore_image_;
};

// A control for a skin element name, or nothing for an unknown one.
std::unique_ptr<Control> CreateControl(std::string_view element);

}  // namespace uikit
