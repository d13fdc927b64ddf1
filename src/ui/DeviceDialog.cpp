// The Add/Edit Device dialog over any page: name, partner ID and an optional unattended
// password, which is only ever shown as bullets.
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {

using platform::draw::Align;
namespace pal = palette;

// Draws the Add/Edit Device dialog centred on a dimmed window and registers its fields and
// buttons. One value, deviceEditIndex, decides the title and the button row. The name and ID go
// through the shared text field, while the password box is painted here because its content has to
// be replaced by bullets. Nothing is saved or deleted in this method; it reads the input strings
// and leaves the actions to the ids it registers.
void UIRenderer::drawDeviceDialog(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  // The panel is 440 by 422 and all else is placed relative to its corner. In a smaller window the
  // corner turns negative, for example -20 at a width of 400, so both sides are cut equally.
  const float x0 = (W - 440) / 2;
  const float y0 = (H - 422) / 2;
  const float l = x0 + 28;
  const float r = x0 + 412;
  c.fillRect(RectF{0, 0, W, H}, pal::kDim);
  const RectF panel{x0, y0, x0 + 440, y0 + 422};
  c.fillRoundedRect(panel, 16, pal::kCard);
  c.strokeRoundedRect(panel, 16, pal::kBorder, 1);
  // A negative index stands for a new entry; 0 is already the first existing one.
  const bool adding = deviceEditIndex < 0;
  c.drawText(tx(adding ? Text::AddDevice : Text::EditDevice, english),
             RectF{l, y0 + 28, r, y0 + 56}, &formats_.heading, pal::kText, Align::Centre);

  c.drawText(tx(Text::DeviceName, english), RectF{l, y0 + 76, r, y0 + 94}, &formats_.small,
             pal::kTextSecondary, Align::Leading);
  drawTextField(c, RectF{l, y0 + 102, r, y0 + 136}, tx(Text::DeviceNamePlaceholder, english),
                deviceLabelInput, hit::kDeviceLabelField, focusedFieldId == hit::kDeviceLabelField);
  c.drawText(tx(Text::DeviceId, english), RectF{l, y0 + 154, r, y0 + 172}, &formats_.small,
             pal::kTextSecondary, Align::Leading);
  drawTextField(c, RectF{l, y0 + 180, r, y0 + 214}, tx(Text::DeviceIdPlaceholder, english),
                deviceIdInput, hit::kDeviceIdField, focusedFieldId == hit::kDeviceIdField);

  c.drawText("\uE72E", RectF{l, y0 + 232, l + 20, y0 + 254}, &formats_.iconTiny,
             pal::kTextSecondary, Align::Leading);
  c.drawText(tx(Text::UnattendedPasswordOptional, english), RectF{l + 24, y0 + 232, r, y0 + 254},
             &formats_.small, pal::kTextMuted, Align::Leading);
  c.drawText(tx(Text::Password, english), RectF{l, y0 + 272, r, y0 + 290}, &formats_.small,
             pal::kTextSecondary, Align::Leading);

  const bool focused = focusedFieldId == hit::kDevicePasswordField;
  const RectF box{l, y0 + 298, r, y0 + 332};
  c.fillRoundedRect(box, 12, pal::kInput);
  c.strokeRoundedRect(box, 12, focused ? pal::kAccent : pal::kOutline, focused ? 2.0f : 1.0f);
  // One pixel higher than the box, which shifts the text up slightly within it.
  const RectF text{l + 14, y0 + 297, r - 14, y0 + 331};
  // The placeholder needs both an empty password and no focus, so a focused empty field shows just
  // the blinking caret.
  if (!devicePasswordInput.empty() || focused) {
    std::string bullets;
    // One bullet is added per counted code point rather than per byte, so a Turkish letter that
    // takes two bytes in UTF-8 still shows as one bullet. Counting down to zero also handles the
    // empty password.
    for (size_t i = codePointCount(devicePasswordInput); i > 0; --i) bullets += "\u2022";
    if (focused && caretVisible()) bullets += "|";
    c.drawText(bullets, text, &formats_.body, pal::kText, Align::Leading);
  } else {
    c.drawText(tx(Text::UnattendedPasswordPlaceholder, english), text, &formats_.body,
               pal::kTextMuted, Align::Leading);
  }
  addTextFieldRect(box, hit::kDevicePasswordField);

  const float top = y0 + 356;
  const float bottom = y0 + 394;
  // Shared by the Cancel button of both layouts; painting and registering in one place keeps the
  // clickable area equal to the visible one.
  auto secondary = [&](const RectF& b, Text label, int id) {
    c.fillRoundedRect(b, 8, hoverId == id ? pal::kHover : pal::kCard);
    c.strokeRoundedRect(b, 8, pal::kBorder, 1);
    c.drawText(tx(label, english), b, &formats_.body, pal::kTextSecondary, Align::Centre);
    addClickRect(b, id);
  };
  auto save = [&](const RectF& b) {
    c.fillRoundedRect(b, 8, hoverId == hit::kDeviceSave ? pal::kAccentHover : pal::kAccent);
    c.drawText(tx(Text::Save, english), b, &formats_.body, pal::kText, Align::Centre);
    addClickRect(b, hit::kDeviceSave);
  };
  // Two buttons 120 wide with a gap of 16 leave 92 on either side of the panel. Returning here
  // also means that no Delete area is registered for a device that does not exist yet.
  if (adding) {
    secondary(RectF{x0 + 92, top, x0 + 212, bottom}, Text::Cancel, hit::kDeviceCancel);
    save(RectF{x0 + 228, top, x0 + 348, bottom});
    return;
  }
  // Three buttons 100 wide with gaps of 12 leave 58 on either side: 58 to 158, 170 to 270 and 282
  // to 382.
  const RectF del{x0 + 58, top, x0 + 158, bottom};
  const bool delHover = hoverId == hit::kDeviceDelete;
  c.fillRoundedRect(del, 8, delHover ? pal::kDanger : pal::kCard);
  c.strokeRoundedRect(del, 8, pal::kDanger, 1.5f);
  c.drawText(tx(Text::Delete, english), del, &formats_.body, delHover ? pal::kText : pal::kDanger,
             Align::Centre);
  addClickRect(del, hit::kDeviceDelete);
  secondary(RectF{x0 + 170, top, x0 + 270, bottom}, Text::Cancel, hit::kDeviceCancel);
  save(RectF{x0 + 282, top, x0 + 382, bottom});
}

}  // namespace quendix::ui
