// The Connection Request dialog: who asks, the four permissions sent with the answer, the
// advertisement with its picture, the countdown to automatic rejection, Reject and Accept.
#include "ui/ApprovalDialog.h"

#include <algorithm>
#include <span>

#include "foundation/Logger.h"
#include "platform/draw/ImageCodec.h"
#include "ui/AdService.h"
#include "ui/HitIds.h"
#include "ui/Palette.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {
namespace {

using platform::draw::Align;
using platform::draw::PointF;
namespace pal = palette;

constexpr int kApprovalSeconds = 30;
// The longest an advertisement keeps Accept locked: ten seconds before the request times out.
constexpr int kMaxAcceptLockSeconds = kApprovalSeconds - 10;
constexpr float kPanelWidth = 420;
constexpr float kInnerWidth = 364;
constexpr float kPictureHeight = 120;
constexpr Colour kLockedAccept = Colour::fromHex(0x2A2E3D);  // 0.1647, 0.1804, 0.2392

constexpr float kPictureRadius = 8;

// The picture inside `box` with the box's rounded corners. The canvas clips to rectangles and
// ellipses only, so the rounded box is drawn as the union of two bands and four corner circles,
// each through its own clip; every inner point lies wholly inside one of them, so no seam shows.
void drawRoundedPicture(Canvas& c, const Bitmap& bitmap, const RectF& dest, const RectF& box,
                        float radius) {
  const float r = std::min({radius, (box.right - box.left) / 2, (box.bottom - box.top) / 2});
  const RectF bands[] = {RectF{box.left, box.top + r, box.right, box.bottom - r},
                         RectF{box.left + r, box.top, box.right - r, box.bottom}};
  for (const RectF& band : bands) {
    c.pushClipRect(band);
    c.drawBitmap(bitmap, dest, 1);
    c.popClip();
  }
  const PointF corners[] = {PointF{box.left + r, box.top + r}, PointF{box.right - r, box.top + r},
                            PointF{box.left + r, box.bottom - r},
                            PointF{box.right - r, box.bottom - r}};
  for (const PointF& centre : corners) {
    c.pushClipRect(box);
    c.pushClipEllipse(centre, r, r);
    c.drawBitmap(bitmap, dest, 1);
    c.popClip();
    c.popClip();
  }
}

// The first code point as it is, without case conversion.
std::string firstCodePoint(const std::string& utf8) {
  std::u32string points = decodeUtf8(utf8);
  std::string out;
  if (!points.empty()) appendCodePoint(out, points.front());
  return out;
}

}  // namespace

std::string acceptLockedText(int lockSeconds, int english) {
  return std::string(tx(Text::Accept, english)) + " (" + std::to_string(lockSeconds) + "s)";
}

void UIRenderer::showApprovalDialog(const std::string& viewerName, const std::string& avatarBase64,
                                    const AdInfo& newAd) {
  approvalShown = true;
  approvalViewerName = viewerName;
  approvalAvatarColour = EdgeColour{};
  approvalAvatar = decodeBase64Bitmap(avatarBase64, &approvalAvatarColour);
  approvalShownAt = nowUnix();
  approveAudio = approveInput = approveVideo = approveFileTransfer = true;
  adBitmap.reset();
  adDownloadBusy = false;
  adImageReady = false;
  adImpressionAt = 0;
  ++adRequestSeq;  // a picture still downloading for an earlier request is dropped
  adActive = !newAd.id.empty() && newAd.durationSec > 0;
  if (adActive) ad = newAd;
  if (adActive && !ad.imageUrl.empty() && adService) {
    // A path the server names must stay a path on that server; anything else is not fetched.
    adDownloadBusy = adService->requestImage(ad.imageUrl, adRequestSeq);
    if (!adDownloadBusy) QLOG(1, "UI", "Advertisement picture refused: not a plain path");
  }
  if (!adDownloadBusy && adService) adService->cancelImage();  // an older transfer stops
  if (host_.isMinimized()) host_.restore();
  host_.raise();
  host_.flash();
  host_.setTimer(kApprovalTimer, kTimerPeriodMs);
  invalidate();
}

void UIRenderer::dismissApprovalDialog() {
  approvalShown = false;
  approvalViewerName.clear();
  approvalShownAt = 0;
  adActive = false;
  adBitmap.reset();
  adDownloadBusy = false;
  adImageReady = false;
  ++adRequestSeq;
  if (adService) adService->cancelImage();
  host_.killTimer(kApprovalTimer);
  invalidate();
}

void UIRenderer::onAdImageDownloaded(int32_t sequence, std::vector<std::byte> bytes) {
  if (sequence != adRequestSeq) {
    // Dismissed or replaced meanwhile: the bytes go with the payload.
    adDownloadBusy = false;
    return;
  }
  if (bytes.empty()) {
    // The download failed: stop showing the placeholder.
    if (adDownloadBusy) {
      adDownloadBusy = false;
      invalidate();
    }
    return;
  }
  adBitmap = platform::draw::decodePicture(std::span<const std::byte>(bytes));
  adImageReady = adBitmap.has_value();
  adDownloadBusy = false;
  invalidate();
}

void UIRenderer::approvalDialogClick(int id) {
  if (id >= hit::kApproveAudio && id <= hit::kApproveAudio + 3) {
    bool* toggles[] = {&approveAudio, &approveInput, &approveVideo, &approveFileTransfer};
    *toggles[id - hit::kApproveAudio] = !*toggles[id - hit::kApproveAudio];
    invalidate();
  } else if (id == hit::kApprove) {
    if (onApprove) onApprove();
  } else if (id == hit::kReject) {
    if (onReject) onReject();
  } else if (id == hit::kAdOrViewSwitch) {
    // Only a web link opens; a click that opens nothing reports nothing.
    if (!adActive || ad.clickUrl.empty()) return;
    if (!isOpenableAdUrl(ad.clickUrl)) {
      QLOG(1, "UI", "Advertisement link refused: not a web address");
      return;
    }
    host_.openUrl(ad.clickUrl);
    if (onAdEvent) onAdEvent(ad.id, "click", ownId);
  }
}

void UIRenderer::drawApprovalDialog(Canvas& c) {
  const float W = static_cast<float>(clientWidth);
  const float H = static_cast<float>(clientHeight);
  const bool area = adActive && ad.durationSec >= 1;
  const float P = area ? 523 : 363;
  const float x0 = (W - kPanelWidth) / 2;
  const float y0 = (H - P) / 2;
  const float f = x0 + 28;
  const float e = f + kInnerWidth;

  const int64_t now = nowUnix();
  const int64_t elapsed = approvalShownAt > 0 ? std::max<int64_t>(0, now - approvalShownAt) : 0;
  const int remaining = static_cast<int>(std::max<int64_t>(0, kApprovalSeconds - elapsed));
  const float fraction = static_cast<float>(remaining) / kApprovalSeconds;
  // However long the advertisement asks to be seen, Accept opens while the user still has time
  // to use it before the request is rejected on its own.
  const int64_t lockFor = std::min<int64_t>(ad.durationSec, kMaxAcceptLockSeconds);
  const int lock = area ? static_cast<int>(std::max<int64_t>(0, lockFor - elapsed)) : 0;

  c.fillRect(RectF{0, 0, W, H}, pal::kDim);

  if (area && adImpressionAt == 0) {
    // Once per request: the first frame that shows the advertisement.
    adImpressionAt = std::max<int64_t>(1, now);
    if (onAdEvent) onAdEvent(ad.id, "impression", ownId);
  }

  RectF panel{x0, y0, x0 + kPanelWidth, y0 + P};
  c.fillRoundedRect(panel, 16, pal::kCard);
  c.strokeRoundedRect(panel, 16, pal::kBorder, 1);

  if (approvalAvatar) {
    drawCircularBitmap(c, &*approvalAvatar, x0 + 179, y0 + 28, 62, approvalAvatarColour.colour,
                       approvalAvatarColour.inset);
  } else {
    c.fillEllipse(PointF{x0 + 210, y0 + 59}, 31, 31, pal::kAccent);
    if (!approvalViewerName.empty()) {
      c.drawText(firstCodePoint(approvalViewerName), RectF{x0 + 179, y0 + 28, x0 + 241, y0 + 90},
                 &formats_.heading, pal::kText, Align::Centre);
    }
  }
  c.drawText(approvalViewerName, RectF{f, y0 + 104, e, y0 + 124}, &formats_.heading, pal::kText,
             Align::Centre);
  c.drawText(tx(Text::ConnectionRequest, english), RectF{f, y0 + 131, e, y0 + 155},
             &formats_.heading, pal::kText, Align::Centre);
  c.drawText(tx(Text::WantsToConnect, english), RectF{f, y0 + 165, e, y0 + 183}, &formats_.small,
             pal::kTextMuted, Align::Centre);

  struct Toggle {
    int id;
    bool on;
    const char* glyphOn;
    const char* glyphOff;
  };
  const Toggle toggles[] = {
      {hit::kApproveAudio, approveAudio, "\uE767", "\uE74F"},
      {hit::kApproveAudio + 1, approveInput, "\uE8B0", "\uE8B0"},
      {hit::kApproveAudio + 2, approveVideo, "\uE7B3", "\uED1A"},
      {hit::kApproveAudio + 3, approveFileTransfer, "\uE8B7", "\uE8B7"},
  };
  for (int k = 0; k < 4; ++k) {
    const Toggle& t = toggles[k];
    const float x = x0 + 126 + 44.0f * static_cast<float>(k);
    RectF square{x, y0 + 197, x + 36, y0 + 233};
    const Colour state = t.on ? pal::kSuccess : pal::kDanger;
    const bool hovered = hoverId == t.id;
    c.fillRoundedRect(square, 8, hovered ? state : pal::kCard);
    c.strokeRoundedRect(square, 8, state, 1.5f);
    c.drawText(t.on ? t.glyphOn : t.glyphOff, square, &formats_.iconSmall,
               hovered ? pal::kText : state, Align::Centre);
    addClickRect(square, t.id);
  }

  float y = y0 + 239;
  if (area) {
    y += 14;
    RectF box{f, y, e, y + kPictureHeight};
    c.fillRoundedRect(box, kPictureRadius, pal::kBorder);
    if (adBitmap && adImageReady && adBitmap->width() > 0 && adBitmap->height() > 0) {
      const float bw = static_cast<float>(adBitmap->width());
      const float bh = static_cast<float>(adBitmap->height());
      const float scale = std::min(kPictureHeight / bh, kInnerWidth / bw);
      const float dw = bw * scale;
      const float dh = bh * scale;
      const float left = f + (kInnerWidth - dw) / 2;
      const float top = y + (kPictureHeight - dh) / 2;
      drawRoundedPicture(c, *adBitmap, RectF{left, top, left + dw, top + dh}, box, kPictureRadius);
    } else if (adDownloadBusy) {
      c.drawText("...", box, &formats_.small, pal::kTextMuted, Align::Centre);
    }
    if (!ad.clickUrl.empty()) addClickRect(box, hit::kAdOrViewSwitch);
    y += kPictureHeight;
    if (!ad.title.empty()) {
      y += 6;
      c.drawText(ad.title, RectF{f, y, e, y + 20}, &formats_.small, pal::kAccent, Align::Centre);
      y += 20;
    }
  }

  y += 16;
  const bool urgent = remaining <= 5;
  c.fillRoundedRect(RectF{f, y, e, y + 4}, 2, pal::kBorder);
  if (kInnerWidth * fraction > 4) {
    c.fillRoundedRect(RectF{f, y, f + kInnerWidth * fraction, y + 4}, 2,
                      urgent ? pal::kDanger : pal::kAccent);
  }
  c.drawText(autoRejectText(remaining, english), RectF{f, y + 10, e, y + 26}, &formats_.small,
             urgent ? pal::kDanger : pal::kTextMuted, Align::Centre);

  RectF reject{x0 + 62, y + 42, x0 + 202, y + 80};
  const bool rejectHovered = hoverId == hit::kReject;
  c.fillRoundedRect(reject, 8, rejectHovered ? pal::kDanger : pal::kCard);
  c.strokeRoundedRect(reject, 8, pal::kDanger, 1.5f);
  c.drawText(tx(Text::Reject, english), reject, &formats_.body,
             rejectHovered ? pal::kText : pal::kDanger, Align::Centre);
  addClickRect(reject, hit::kReject);

  RectF accept{x0 + 218, y + 42, x0 + 358, y + 80};
  if (lock > 0) {
    // Locked while the advertisement must still be shown: no hit rectangle.
    c.fillRoundedRect(accept, 8, kLockedAccept);
    c.drawText(acceptLockedText(lock, english), accept, &formats_.body, pal::kTextMuted,
               Align::Centre);
  } else {
    c.fillRoundedRect(accept, 8, pal::kSuccess);
    c.drawText(tx(Text::Accept, english), accept, &formats_.body, pal::kText, Align::Centre);
    addClickRect(accept, hit::kApprove);
  }
}

}  // namespace quendix::ui
