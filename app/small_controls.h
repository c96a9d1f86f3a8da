// Static controls with their own looks: a coloured text with its own font (CColorStatic), a static
// that shows the hand cursor (CStaticBasic), and a web link (CLinkStatic) that opens its own text with
// the desktop when clicked.
//
// Each is attached to a control of a dialog by id, as the dialog's data exchange binds it.
#pragma once

#include <cstdint>

#include "app/ui/dialog.h"

// System colours of this program's windows.
inline constexpr ui::ColorRef kWindowTextColor = 0x00000000;
inline constexpr ui::ColorRef kLinkColor = 0x00FF0000;  // blue

class CColorStatic {
  public:
    CColorStatic() = default;
    virtual ~CColorStatic() = default;
    void Attach(ui::Dialog& dialog, int id);
    ui::Control* GetControl() const { return control_; }

    // Height and width replace the font's unless -1 (a negative height is a character height in pixels);
    // underline and italic take the given values; bold = 1 makes the font bold. The text colour is
    // reset to black.
    void SetFontParams(int height, int width, int underline, int italic, int bold);
    // Stores the colour and redraws the control at once.
    void SetTextColor(ui::ColorRef color);
    ui::ColorRef GetTextColor() const { return color_; }

  private:
    ui::Control* control_ = nullptr;
    ui::ColorRef color_ = kWindowTextColor;
    ui::Font font_;
};

class CStaticBasic {
  public:
    CStaticBasic() = default;
    virtual ~CStaticBasic();
    virtual void Attach(ui::Dialog& dialog, int id);
    ui::Control* GetControl() const { return control_; }

  protected:
    ui::Control* control_ = nullptr;
    ui::Dialog* dialog_ = nullptr;
};

class CLinkStatic : public CStaticBasic {
  public:
    // Underlined blue text; a click opens the control's text with the desktop (http and https only).
    void Attach(ui::Dialog& dialog, int id) override;
    // What the last click did: true when the link was handed to the desktop.
    bool LastOpenSucceeded() const { return last_open_; }

  private:
    bool last_open_ = false;
};
