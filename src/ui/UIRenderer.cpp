/*
 * Draws the main window and answers which drawn area lies under a point. render() makes the fonts
 * and pictures when they are missing, then paints from back to front: title bar, sidebar, the
 * current page inside a clip, dialogs, drop-down list and status bar. Drawing and hit testing
 * share hitRects_, which is emptied at the start of each frame, so the answers describe the last
 * frame drawn. invalidate() and render() share dirty_, which joins several requests into one
 * repaint. The language setting sits outside the class, in one process-wide flag.
 */
#include "ui/UIRenderer.h"

#include <algorithm>
#include <cmath>

#include "foundation/Logger.h"
#include "platform/Paths.h"
#include "platform/draw/FontSystem.h"
#include "platform/draw/IconFont.h"
#include "platform/draw/ImageCodec.h"
#include "ui/AdService.h"
#include "ui/EmbeddedResources.h"
#include "ui/Palette.h"

namespace quendix::ui {
namespace {

using platform::draw::Align;

// A local static is made on first use, so code that runs before main() can ask for the language
// too. It starts at 0, which tx() reads as Turkish.
std::atomic<int>& languageFlag() {
  static std::atomic<int> flag{0};
  return flag;
}

// Stand-in for the UI family when the embedded Inter cannot be registered (fonts-dejavu-core).
constexpr const char* kFallbackFamily = "DejaVu Sans";
constexpr int kLogoHeight = 64;

TextFormat makeFormat(int id, const std::string& family, int weight, float size, Align align) {
  return TextFormat{id, family, weight, size, align};
}

}  // namespace

// Relaxed order is enough: the flag is a single value and no other data is published along with
// it.
int uiEnglish() { return languageFlag().load(std::memory_order_relaxed); }
void setUiEnglish(int english) { languageFlag().store(english, std::memory_order_relaxed); }

UIRenderer::UIRenderer(WindowHost& host, const platform::Clock& clock,
                       platform::draw::FontSystem* fonts)
    : executablePath(platform::joinPath(platform::exeDirectory(), "quendix")),
      connectionHistory(clock),
      host_(host),
      clock_(clock),
      fonts_(fonts) {
  QLOG(2, "UI", "UIRenderer constructor entered");
  loadSettingsIntoUi();
  QLOG(2, "UI", "UIRenderer constructor done");
}

UIRenderer::~UIRenderer() { discardDeviceResources(); }

bool UIRenderer::init(int width, int height) {
  clientWidth = std::max(1, width);
  clientHeight = std::max(1, height);
  QLOG(2, "UI", "Init complete: %dx%d", clientWidth, clientHeight);
  return true;
}

// Called by each render(), but returns at once until discardDeviceResources() clears the flag. The
// flag is also set when a font, the logo or the photo failed, so a missing one is not tried again
// in every frame.
void UIRenderer::createDeviceResources() {
  if (deviceResources_) return;
  std::string uiFamily = "Inter";
  std::string idFamily = "JetBrains Mono";
  if (fonts_ != nullptr) {
    // The files join the private font configuration once; later recreations reuse them.
    if (!fontsRegistered_) {
      int interWeights = 0;
      interWeights += fonts_->registerEmbeddedFont(resources::interRegular(), "Inter-Regular");
      interWeights += fonts_->registerEmbeddedFont(resources::interSemiBold(), "Inter-SemiBold");
      interWeights += fonts_->registerEmbeddedFont(resources::interBold(), "Inter-Bold");
      // One registered weight is enough here. The result goes only to the log; the fallback below
      // asks hasFamily() again.
      bool interOk = interWeights > 0 && fonts_->hasFamily("Inter");
      QLOG(2, "UI", "Inter font: %s (%d weights)", interOk ? "OK" : "FAIL", interWeights);
      bool monoOk = fonts_->registerEmbeddedFont(resources::jetBrainsMonoBold(),
                                                 "JetBrainsMono-Bold") &&
                    fonts_->hasFamily("JetBrains Mono");
      QLOG(2, "UI", "JetBrains Mono font: %s", monoOk ? "OK" : "FAIL");
      bool iconsOk = fonts_->registerEmbeddedFont(resources::materialIcons(), "MaterialIcons");
      if (!iconsOk) QLOG(1, "UI", "Icon font: FAIL");
      fontsRegistered_ = true;
    }
    if (!fonts_->hasFamily("Inter")) uiFamily = kFallbackFamily;
    // Comes after the Inter test so that it takes the settled family: with both fonts missing, the
    // ID is drawn in DejaVu Sans as well.
    if (!fonts_->hasFamily("JetBrains Mono")) idFamily = uiFamily;
  }
  const char* icons = platform::draw::kIconFontFamily;
  formats_.title = makeFormat(kFormatTitle, uiFamily, 700, 24, Align::Leading);
  formats_.heading = makeFormat(kFormatHeading, uiFamily, 600, 16, Align::Leading);
  formats_.body = makeFormat(kFormatBody, uiFamily, 400, 14, Align::Leading);
  formats_.small = makeFormat(kFormatSmall, uiFamily, 400, 12, Align::Leading);
  formats_.idDisplay = makeFormat(kFormatIdDisplay, idFamily, 700, 26, Align::Leading);
  // The icon sizes are those of a symbol font whose glyphs fill the em; Material Icons draws
  // them in the middle 20 units of a 24-unit em, so its em is made larger by 24/20 for a glyph
  // of the same height.
  constexpr float kIconEm = 24.0f / 20.0f;
  formats_.icon = makeFormat(kFormatIcon, icons, 400, 16 * kIconEm, Align::Centre);
  formats_.iconSmall = makeFormat(kFormatIconSmall, icons, 400, 12 * kIconEm, Align::Centre);
  formats_.iconTiny = makeFormat(kFormatIconTiny, icons, 400, 10 * kIconEm, Align::Centre);

  if (!logo_) {
    std::optional<Bitmap> picture = platform::draw::decodePicture(resources::logoPng());
    if (picture && picture->height() > 0) {
      // Scaled once at load, by area averaging, to 64 pixels high.
      int width = static_cast<int>(static_cast<double>(kLogoHeight) / picture->height() *
                                   picture->width());
      // The width follows the picture's proportions: 512 by 256 becomes 128 by 64.
      Bitmap scaled = platform::draw::scalePicture(*picture, width, kLogoHeight);
      if (!scaled.empty()) logo_ = scaled;
    }
    if (!logo_) QLOG(2, "UI", "Logo resource not found");
  }
  if (!profilePhoto && !ui.profilePicturePath.empty()) {
    profilePhoto = platform::draw::decodePictureFile(ui.profilePicturePath);
    if (profilePhoto) profilePhotoColour = edgeAverageColour(*profilePhoto);
  }
  deviceResources_ = true;
  QLOG(2, "UI", "CreateDeviceResources: size=%dx%d fmtBody=%s logo=%s", clientWidth,
       clientHeight, formats_.body.family.c_str(), logo_ ? "yes" : "no");
}

void UIRenderer::discardDeviceResources() {
  // Pictures are CPU bitmaps and survive; only the derived resources are made again.
  logo_.reset();
  profilePhoto.reset();
  deviceResources_ = false;
}

void UIRenderer::invalidate() {
  if (dirty_) return;
  dirty_ = true;
  host_.invalidate();
}

void UIRenderer::resize(int width, int height) {
  clientWidth = std::max(1, width);
  clientHeight = std::max(1, height);
  invalidate();
}

void UIRenderer::render(Canvas& canvas) {
  // Cleared before drawing, so an invalidate() made while the frame is painted still asks the host
  // for another one.
  dirty_ = false;
  createDeviceResources();
  for (ActiveSession& session : activeSessions) {
    if (!session.avatarBitmap && !session.avatarBase64.empty()) {
      session.avatarBitmap = decodeBase64Bitmap(session.avatarBase64, &session.avatarColour);
      // Drops the text form once the bitmap exists; the test above then skips this session in
      // later frames.
      if (session.avatarBitmap) session.avatarBase64.clear();
    }
  }
  ++renderCount_;
  if (renderCount_ <= 3) {
    QLOG(2, "UI", "Render #%d: size=%dx%d", renderCount_, clientWidth, clientHeight);
  }
  hitRects_.clear();
  const float w = static_cast<float>(clientWidth);
  const float h = static_cast<float>(clientHeight);
  canvas.clear(palette::kContent);
  drawTitleBar(canvas);
  drawSidebar(canvas);
  // The sidebar colour fills the 10 by 10 corner first, so that it shows outside the curve when
  // the rounded content area is painted over it.
  canvas.fillRect(RectF{220, 36, 230, 46}, palette::kSidebar);
  canvas.fillTopLeftRoundedRect(RectF{220, 36, w, h - 34}, 10, palette::kContent);
  canvas.pushClipRect(RectF{220, 36, w, h - 34});
  switch (currentPage) {
    case 0:
      drawDashboardPage(canvas);
      break;
    case 1:
      drawRecentPage(canvas);
      break;
    case 2:
      drawSessionLogPage(canvas);
      break;
    case 3:
      drawAddressBookPage(canvas);
      break;
    case 4:
      drawSecurityPage(canvas);
      break;
    case 5:
      drawSettingsPage(canvas);
      break;
    case 6:
      drawIdentityPage(canvas);
      break;
    case 7:
      drawAccountPage(canvas);
      break;
    case 8:
      drawUpdatesPage(canvas);
      break;
    case 9:
      drawAboutPage(canvas);
      break;
    default:
      break;
  }
  canvas.popClip();
  // Marks where the page's rectangles end. Those added from here on are the only ones
  // clickHitTest() accepts while a dialog is open, so the dialogs have to be drawn after this
  // line.
  overlayHitStart_ = hitRects_.size();
  if (approvalShown) drawApprovalDialog(canvas);
  if (connectingShown) drawConnectingDialog(canvas);
  if (deviceDialogShown) drawDeviceDialog(canvas);
  drawDropdownList(canvas);
  drawStatusBar(canvas);
}

void UIRenderer::addClickRect(const RectF& rect, int id) {
  hitRects_.push_back({rect, id, HitRect::kClickable});
}
void UIRenderer::addTextFieldRect(const RectF& rect, int id) {
  hitRects_.push_back({rect, id, HitRect::kTextField});
}
void UIRenderer::addHitRect(const RectF& rect, int id) {
  hitRects_.push_back({rect, id, HitRect::kPlain});
}

int UIRenderer::hitTest(float x, float y, int* kind) const {
  // Goes backwards because later rectangles are painted on top. Edges count as inside, so on a
  // shared edge the later one wins.
  for (auto it = hitRects_.rbegin(); it != hitRects_.rend(); ++it) {
    const RectF& r = it->rect;
    if (r.left <= x && x <= r.right && r.top <= y && y <= r.bottom) {
      if (kind != nullptr) *kind = it->kind;
      return it->id;
    }
  }
  if (kind != nullptr) *kind = HitRect::kPlain;
  // 0 means that nothing was hit, so a rectangle with id 0 could not be told from a miss by the id
  // alone.
  return 0;
}

int UIRenderer::clickHitTest(float x, float y) const {
  if (!approvalShown && !connectingShown && !deviceDialogShown) return hitTest(x, y);
  // i is one more than the index tested, since a size_t cannot go below zero. With the mark at 40
  // and 45 rectangles it tests 44 down to 40.
  for (size_t i = hitRects_.size(); i > overlayHitStart_ && i > 0; --i) {
    const RectF& r = hitRects_[i - 1].rect;
    if (r.left <= x && x <= r.right && r.top <= y && y <= r.bottom) return hitRects_[i - 1].id;
  }
  return 0;
}

float UIRenderer::measureTextWidth(Canvas& canvas, const std::string& text,
                                   const TextFormat* format) {
  return canvas.textWidth(text, format, 1000, 100);
}

// Switches every half second: 1200 ms gives 2, shown, and 1700 ms gives 3, hidden. It requests no
// repaint itself.
bool UIRenderer::caretVisible() const { return (clock_.steadyMs() / 500) % 2 == 0; }

}  // namespace quendix::ui
