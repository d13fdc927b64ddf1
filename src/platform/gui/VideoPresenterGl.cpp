#include "platform/gui/VideoPresenterGl.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/gui/GlContext.h"

namespace quendix::platform::gui {
namespace {

// The picture fills its destination viewport with a four-vertex strip; texture coordinates
// pick the source crop. Row 0 of every texture is the picture's top row.
// Chroma sample i was taken on luma column 2i (H.264's default siting, which the host's
// conversion writes), not between columns 2i and 2i + 1 where a plain texture lookup puts it:
// chromaUv moves the lookup half a luma column right, so that a thin coloured stroke keeps its
// colour on its own columns instead of spreading a quarter of it onto the next ones. Rows are
// sited between their two luma rows, as the lookup assumes.
constexpr char kVideoVs[] = R"(#version 330 core
uniform vec2 uvOrigin;
uniform vec2 uvScale;
uniform sampler2D planeY;
uniform sampler2D planeU;
out vec2 uv;
out vec2 chromaUv;
void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
  uv = uvOrigin + corner * uvScale;
  float lumaWidth = float(textureSize(planeY, 0).x);
  float chromaWidth = float(textureSize(planeU, 0).x);
  chromaUv = vec2((uv.x * lumaWidth + 0.5) / (2.0 * chromaWidth), uv.y);
  gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
}
)";

// BT.709 limited range to full-range RGB. Built with EXACT defined when the picture is shown
// 1:1: luma samples then fall on texel centres, where a plain fetch gives what the filter
// would at a fraction of the software rasteriser's cost.
constexpr char kVideoFs[] = R"(#version 330 core
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform int planar;
in vec2 uv;
in vec2 chromaUv;
out vec4 colour;
#ifdef EXACT
float lumaAt(vec2 at) {
  ivec2 size = textureSize(planeY, 0);
  return texelFetch(planeY, clamp(ivec2(at * vec2(size)), ivec2(0), size - 1), 0).r;
}
#else
float lumaAt(vec2 at) { return texture(planeY, at).r; }
#endif
void main() {
  float y = 1.1644 * (lumaAt(uv) - 16.0 / 255.0);
  vec2 c = planar != 0 ? vec2(texture(planeU, chromaUv).r, texture(planeV, chromaUv).r)
                       : texture(planeU, chromaUv).rg;
  float cb = c.x - 128.0 / 255.0;
  float cr = c.y - 128.0 / 255.0;
  vec3 rgb = vec3(y + 1.7927 * cr, y - 0.2132 * cb - 0.5329 * cr, y + 2.1124 * cb);
  colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// The conversion above with a luma unsharp mask: the centre's luma against the mean of its
// four neighbours one target pixel away, the difference x 0.45 added to every channel. The
// Rec.709 luma of this conversion's RGB is its Y itself, so the neighbours need the Y plane
// alone, and one pass does what a second pass over a converted copy would.
constexpr char kSharpenFs[] = R"(#version 330 core
#ifdef EXACT
#extension GL_ARB_texture_gather : require
#endif
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform int planar;
uniform vec2 texelStep;
in vec2 uv;
in vec2 chromaUv;
out vec4 colour;
float luma(vec2 at) { return 1.1644 * (texture(planeY, at).r - 16.0 / 255.0); }
void main() {
#ifdef EXACT
  // Two gathers of 2x2 texels around the centre hold it and its four neighbours.
  vec4 before = textureGather(planeY, uv - 0.5 * texelStep);
  vec4 after = textureGather(planeY, uv + 0.5 * texelStep);
  vec4 around = clamp(1.1644 * (vec4(before.x, before.z, after.z, after.x) - 16.0 / 255.0), 0.0, 1.0);
  float y = 1.1644 * (before.y - 16.0 / 255.0);
  float blur = dot(around, vec4(0.25));
#else
  float y = luma(uv);
  float blur = (clamp(luma(uv + vec2(texelStep.x, 0.0)), 0.0, 1.0) +
                clamp(luma(uv - vec2(texelStep.x, 0.0)), 0.0, 1.0) +
                clamp(luma(uv + vec2(0.0, texelStep.y)), 0.0, 1.0) +
                clamp(luma(uv - vec2(0.0, texelStep.y)), 0.0, 1.0)) * 0.25;
#endif
  vec2 c = planar != 0 ? vec2(texture(planeU, chromaUv).r, texture(planeV, chromaUv).r)
                       : texture(planeU, chromaUv).rg;
  float cb = c.x - 128.0 / 255.0;
  float cr = c.y - 128.0 / 255.0;
  vec3 rgb = clamp(vec3(y + 1.7927 * cr, y - 0.2132 * cb - 0.5329 * cr, y + 2.1124 * cb),
                   0.0, 1.0);
  float delta = (clamp(y, 0.0, 1.0) - blur) * 0.45;
  colour = vec4(clamp(rgb + delta, 0.0, 1.0), 1.0);
}
)";

// Two triangles over rect (x, y, width, height in target pixels, origin top-left).
constexpr char kCursorVs[] = R"(#version 330 core
uniform vec4 rect;
uniform vec2 viewport;
out vec2 uv;
const vec2 kCorners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                 vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
void main() {
  vec2 corner = kCorners[gl_VertexID];
  vec2 clip = (rect.xy + corner * rect.zw) / viewport * 2.0 - 1.0;
  gl_Position = vec4(clip.x, -clip.y, 0.0, 1.0);
  uv = corner;
}
)";

constexpr char kCursorFs[] = R"(#version 330 core
uniform sampler2D image;
in vec2 uv;
out vec4 colour;
void main() { colour = texture(image, uv); }
)";

// A GL error queue is unbounded in principle; a broken driver must not keep us here.
constexpr int kMaxErrorDrain = 16;

bool drainErrors() {
  bool any = false;
  for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) any = true;
  return any;
}

struct Texture {
  GLuint id = 0;
  int width = 0;
  int height = 0;
};

// Where a plane differs from its copy of the last picture, in bytes: rows [top, bottom),
// columns [left, right). The copy is brought up to date on the way.
struct ByteBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
  void add(int l, int t, int r, int b) {
    if (empty()) {
      *this = {l, t, r, b};
      return;
    }
    left = std::min(left, l);
    top = std::min(top, t);
    right = std::max(right, r);
    bottom = std::max(bottom, b);
  }
};

ByteBox diffPlane(const uint8_t* data, int stride, uint8_t* copy, int rowBytes, int rows) {
  constexpr int kChunk = 64;
  ByteBox box;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* row = data + static_cast<size_t>(y) * stride;
    uint8_t* old = copy + static_cast<size_t>(y) * rowBytes;
    // Most rows of a desktop picture are unchanged: one compare settles them.
    if (std::memcmp(row, old, rowBytes) == 0) continue;
    int left = 0;
    while (left + kChunk <= rowBytes && std::memcmp(row + left, old + left, kChunk) == 0)
      left += kChunk;
    while (row[left] == old[left]) ++left;
    int right = rowBytes;
    while (right - kChunk >= left &&
           std::memcmp(row + right - kChunk, old + right - kChunk, kChunk) == 0)
      right -= kChunk;
    while (row[right - 1] == old[right - 1]) --right;
    box.add(left, y, right, y + 1);
    std::memcpy(old, row, rowBytes);
  }
  return box;
}

class VideoPresenterGl final : public VideoPresenter, public VideoPresenterGlDebug {
 public:
  VideoPresenterGl(GlContext& context, LogFn log, GlShaderTexts shaders)
      : context_(context), log_(std::move(log)), shaders_(std::move(shaders)) {}

  ~VideoPresenterGl() override {
    if (!initialised_) return;
    if (fence_ != nullptr) glDeleteSync(fence_);
    for (PictureProgram* program : {&videoProgram_[0], &videoProgram_[1], &sharpenProgram_[0],
                                    &sharpenProgram_[1]}) {
      deleteProgram(program->id);
    }
    deleteProgram(cursorProgram_);
    for (Texture* texture : {&planes_[0], &planes_[1], &planes_[2], &cursorTexture_,
                             &stripTexture_, &imageTexture_, &canvasTexture_}) {
      deleteTexture(*texture);
    }
    deleteFramebuffer(canvasFbo_);
    deleteFramebuffer(readFbo_);
    if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
  }

  bool ensureTarget(int width, int height) override {
    init();
    if (width <= 0 || height <= 0 || width > maxTextureSize_ || height > maxTextureSize_) {
      haveTarget_ = false;
      return false;
    }
    targetWidth_ = width;
    targetHeight_ = height;
    haveTarget_ = true;
    return true;
  }

  bool uploadPicture(const PlaneImage& picture) override {
    init();
    if (!acceptable(picture)) return false;
    const int chromaWidth = (picture.width + 1) / 2;
    const int chromaHeight = (picture.height + 1) / 2;
    const bool nv12 = picture.layout == PlaneLayout::Nv12;
    const bool reshape = !hasPicture_ || picture.width != planes_[0].width ||
                         picture.height != planes_[0].height || picture.layout != layout_;
    drainErrors();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Rows to send: all of them for a new shape, else those that differ from the last picture.
    int top = 0, bottom = picture.height;
    if (reshape) {
      keepCopy(picture);
      changed_ = {0, 0, picture.width, picture.height};
    } else {
      const VideoRect box = diffWithCopy(picture);
      top = box.top;
      bottom = box.bottom;
      if (box.width() > 0 && box.height() > 0) addChanged(box);
    }
    if (reshape || top < bottom) {
      // Chroma rows cover two picture rows each.
      const int chromaTop = top / 2, chromaBottom = std::min(chromaHeight, (bottom + 1) / 2);
      uploadPlane(planes_[0], reshape, GL_R8, GL_RED, picture.width, picture.height,
                  picture.data[0], picture.stride[0], top, bottom);
      if (nv12) {
        uploadPlane(planes_[1], reshape, GL_RG8, GL_RG, chromaWidth, chromaHeight,
                    picture.data[1], picture.stride[1] / 2, chromaTop, chromaBottom,
                    picture.stride[1]);
      } else {
        uploadPlane(planes_[1], reshape, GL_R8, GL_RED, chromaWidth, chromaHeight,
                    picture.data[1], picture.stride[1], chromaTop, chromaBottom);
        uploadPlane(planes_[2], reshape, GL_R8, GL_RED, chromaWidth, chromaHeight,
                    picture.data[2], picture.stride[2], chromaTop, chromaBottom);
      }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (drainErrors()) {
      hasPicture_ = false;
      copyValid_ = false;
      return false;
    }
    if (reshape) {
      if (nv12) deleteTexture(planes_[2]);
      log("Video textures created: %dx%d %s to BGRA (GPU)", picture.width, picture.height,
          nv12 ? "NV12" : "I420");
    }
    layout_ = picture.layout;
    hasPicture_ = true;
    return true;
  }

  void setRects(const VideoRect& source, const VideoRect& destination,
                const VideoRect& target) override {
    source_ = source;
    destination_ = destination;
    (void)target;  // the whole drawable is cleared; its size comes from ensureTarget
  }

  PresentStatus present(const PresentOptions& options) override { return drawPicture(options); }
  PresentStatus represent(const PresentOptions& options) override { return drawPicture(options); }

  PresentStatus presentImage(const BgraImage& image) override {
    init();
    if (context_.occluded()) return PresentStatus::Occluded;
    if (!haveTarget_ || image.empty() ||
        image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
      return PresentStatus::Failed;
    }
    if (stillDrawing()) return PresentStatus::StillDrawing;
    drainErrors();
    clearTarget(0);
    if (!blitImage(imageTexture_, image.view(), 0)) return PresentStatus::Failed;
    return finish();
  }

  GlObjectCounts liveObjects() const override { return live_; }

 private:
  void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_(line);
  }

  void init() {
    if (initialised_) return;
    initialised_ = true;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    glGenVertexArrays(1, &vao_);  // the core profile draws nothing without one
  }

  bool acceptable(const PlaneImage& picture) {
    const int w = picture.width;
    const int h = picture.height;
    if (w <= 0 || h <= 0 || w > maxTextureSize_ || h > maxTextureSize_) {
      log("Picture %dx%d refused: the GPU takes at most %d per side", w, h, maxTextureSize_);
      return false;
    }
    const int cw = (w + 1) / 2;
    const bool nv12 = picture.layout == PlaneLayout::Nv12;
    bool ok = picture.data[0] != nullptr && picture.data[1] != nullptr &&
              picture.stride[0] >= w;
    if (nv12) {
      // The interleaved plane is read in two-byte pixels, so its stride must be even.
      ok = ok && picture.stride[1] >= cw * 2 && picture.stride[1] % 2 == 0;
    } else {
      ok = ok && picture.data[2] != nullptr && picture.stride[1] >= cw &&
           picture.stride[2] >= cw;
    }
    if (!ok) log("Picture %dx%d refused: missing plane or short stride", w, h);
    return ok;
  }

  // Sends rows [top, bottom) of a plane (all of it when the texture is re-specified).
  // `rowBytes` is the plane's stride in bytes when its pixels are wider than one byte.
  void uploadPlane(Texture& texture, bool reshape, GLint internalFormat, GLenum format, int width,
                   int height, const uint8_t* data, int rowPixels, int top, int bottom,
                   int rowBytes = 0) {
    if (rowBytes == 0) rowBytes = rowPixels;
    if (texture.id == 0) {
      glGenTextures(1, &texture.id);
      ++live_.textures;
      reshape = true;
    }
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels);
    if (reshape || texture.width != width || texture.height != height) {
      setSampling(GL_LINEAR);
      glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, GL_UNSIGNED_BYTE,
                   data);
      texture.width = width;
      texture.height = height;
    } else if (top < bottom) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, width, bottom - top, format, GL_UNSIGNED_BYTE,
                      data + static_cast<size_t>(top) * rowBytes);
    }
  }

  // The copy of the last picture, tightly packed plane by plane, that the next one is compared
  // with.
  void keepCopy(const PlaneImage& picture) {
    const int w = picture.width, h = picture.height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const bool nv12 = picture.layout == PlaneLayout::Nv12;
    copyRowBytes_[0] = w;
    copyRowBytes_[1] = nv12 ? cw * 2 : cw;
    copyRowBytes_[2] = nv12 ? 0 : cw;
    copyRows_[0] = h;
    copyRows_[1] = ch;
    copyRows_[2] = nv12 ? 0 : ch;
    for (int p = 0; p < 3; ++p) {
      copy_[p].resize(static_cast<size_t>(copyRowBytes_[p]) * copyRows_[p]);
      for (int y = 0; y < copyRows_[p]; ++y) {
        std::memcpy(copy_[p].data() + static_cast<size_t>(y) * copyRowBytes_[p],
                    picture.data[p] + static_cast<size_t>(y) * picture.stride[p],
                    copyRowBytes_[p]);
      }
    }
    copyValid_ = true;
  }

  // What changed since the last picture, in picture pixels; the copy is updated.
  VideoRect diffWithCopy(const PlaneImage& picture) {
    if (!copyValid_) {
      keepCopy(picture);
      return {0, 0, picture.width, picture.height};
    }
    const bool nv12 = picture.layout == PlaneLayout::Nv12;
    ByteBox luma = diffPlane(picture.data[0], picture.stride[0], copy_[0].data(), copyRowBytes_[0],
                             copyRows_[0]);
    for (int p = 1; p <= (nv12 ? 1 : 2); ++p) {
      const ByteBox c = diffPlane(picture.data[p], picture.stride[p], copy_[p].data(),
                                  copyRowBytes_[p], copyRows_[p]);
      if (c.empty()) continue;
      // Chroma bytes to picture pixels: two bytes per sample in NV12, two pixels per sample.
      const int left = nv12 ? c.left / 2 * 2 : c.left * 2;
      const int right = nv12 ? (c.right + 1) / 2 * 2 : c.right * 2;
      luma.add(left, c.top * 2, std::min(right, picture.width),
               std::min(c.bottom * 2, picture.height));
    }
    if (luma.empty()) return {};
    return {luma.left, luma.top, luma.right, luma.bottom};
  }

  void addChanged(const VideoRect& box) {
    if (changed_.width() <= 0 || changed_.height() <= 0) {
      changed_ = box;
      return;
    }
    changed_ = {std::min(changed_.left, box.left), std::min(changed_.top, box.top),
                std::max(changed_.right, box.right), std::max(changed_.bottom, box.bottom)};
  }

  static void setSampling(GLint filter) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }

  // A BGRA image into `texture`, re-specified only when its size changes.
  void uploadBgra(Texture& texture, const BgraView& image, GLint filter) {
    if (texture.id == 0) {
      glGenTextures(1, &texture.id);
      ++live_.textures;
    }
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, image.stride / 4);
    if (texture.width != image.width || texture.height != image.height) {
      setSampling(filter);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_BGRA,
                   GL_UNSIGNED_BYTE, image.pixels);
      texture.width = image.width;
      texture.height = image.height;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width, image.height, GL_BGRA,
                      GL_UNSIGNED_BYTE, image.pixels);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }

  static bool validBgra(const BgraView& image) {
    return image.pixels != nullptr && image.width > 0 && image.height > 0 &&
           image.stride % 4 == 0 && image.stride / 4 >= image.width;
  }

  void deleteTexture(Texture& texture) {
    if (texture.id == 0) return;
    glDeleteTextures(1, &texture.id);
    --live_.textures;
    texture = {};
  }
  void deleteFramebuffer(GLuint& fbo) {
    if (fbo == 0) return;
    glDeleteFramebuffers(1, &fbo);
    --live_.framebuffers;
    fbo = 0;
  }
  void deleteProgram(GLuint& program) {
    if (program == 0) return;
    glDeleteProgram(program);
    --live_.programs;
    program = 0;
  }
  void deleteShader(GLuint shader) {
    glDeleteShader(shader);
    --live_.shaders;
  }

  GLuint compile(GLenum stage, const std::string& source, const char* name) {
    GLuint shader = glCreateShader(stage);
    if (shader == 0) return 0;
    ++live_.shaders;
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    char info[1024] = {};
    glGetShaderInfoLog(shader, sizeof info, nullptr, info);
    log("%s %s error: %s", name, stage == GL_VERTEX_SHADER ? "VS" : "PS", info);
    deleteShader(shader);
    return 0;
  }

  // Builds a program; on any failure everything made on the way is deleted again and 0 is
  // returned, so the next frame's retry starts clean.
  GLuint build(const std::string& vs, const std::string& fs, const char* name) {
    GLuint vertex = compile(GL_VERTEX_SHADER, vs, name);
    if (vertex == 0) return 0;
    GLuint fragment = compile(GL_FRAGMENT_SHADER, fs, name);
    if (fragment == 0) {
      deleteShader(vertex);
      return 0;
    }
    GLuint program = glCreateProgram();
    if (program != 0) {
      ++live_.programs;
      glAttachShader(program, vertex);
      glAttachShader(program, fragment);
      glLinkProgram(program);
      GLint ok = GL_FALSE;
      glGetProgramiv(program, GL_LINK_STATUS, &ok);
      if (ok != GL_TRUE) {
        char info[1024] = {};
        glGetProgramInfoLog(program, sizeof info, nullptr, info);
        log("%s link error: %s", name, info);
        deleteProgram(program);
      } else {
        glDetachShader(program, vertex);
        glDetachShader(program, fragment);
      }
    }
    deleteShader(vertex);
    deleteShader(fragment);
    return program;
  }

  // The picture's programs: plain, or converting and sharpening in one pass.
  struct PictureProgram {
    GLuint id = 0;
    GLint uvOrigin = -1, uvScale = -1, planar = -1, texelStep = -1;
  };

  // `exact`: the variant for a picture shown 1:1 (EXACT defined after the version line).
  bool ensurePictureProgram(PictureProgram& program, const std::string& vs,
                            const std::string& fs, const char* name, bool exact) {
    if (program.id != 0) return true;
    std::string text = fs;
    if (exact) {
      const size_t line = text.find('\n');
      text.insert(line == std::string::npos ? text.size() : line + 1, "#define EXACT 1\n");
    }
    program.id = build(vs, text, name);
    if (program.id == 0) return false;
    glUseProgram(program.id);
    glUniform1i(glGetUniformLocation(program.id, "planeY"), 0);
    glUniform1i(glGetUniformLocation(program.id, "planeU"), 1);
    glUniform1i(glGetUniformLocation(program.id, "planeV"), 2);
    program.uvOrigin = glGetUniformLocation(program.id, "uvOrigin");
    program.uvScale = glGetUniformLocation(program.id, "uvScale");
    program.planar = glGetUniformLocation(program.id, "planar");
    program.texelStep = glGetUniformLocation(program.id, "texelStep");
    return true;
  }
  bool ensureVideoProgram(bool exact) {
    return ensurePictureProgram(videoProgram_[exact], shaders_.videoVs, shaders_.videoFs, "Video",
                                exact);
  }
  bool ensureSharpenProgram(bool exact) {
    return ensurePictureProgram(sharpenProgram_[exact], shaders_.sharpenVs, shaders_.sharpenFs,
                                "Sharpen", exact);
  }

  bool ensureCursorProgram() {
    if (cursorProgram_ != 0) return true;
    cursorProgram_ = build(shaders_.cursorVs, shaders_.cursorFs, "Cursor");
    if (cursorProgram_ == 0) return false;
    glUseProgram(cursorProgram_);
    glUniform1i(glGetUniformLocation(cursorProgram_, "image"), 0);
    cursorRect_ = glGetUniformLocation(cursorProgram_, "rect");
    cursorViewport_ = glGetUniformLocation(cursorProgram_, "viewport");
    return true;
  }

  // The previous frame's fence, asked without waiting: a GPU still busy with it skips this one.
  bool stillDrawing() {
    if (fence_ == nullptr) return false;
    GLenum state = glClientWaitSync(fence_, 0, 0);
    if (state == GL_TIMEOUT_EXPIRED) return true;
    glDeleteSync(fence_);
    fence_ = nullptr;
    return false;
  }

  void clearTarget(GLuint framebuffer) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glViewport(0, 0, targetWidth_, targetHeight_);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  // Black bars around the picture: the picture's own area is drawn over in full anyway, and
  // clearing the whole target first costs the software rasteriser a pass over every pixel.
  void clearAround(const VideoRect& picture, GLuint framebuffer) {
    if (picture.width() <= 0 || picture.height() <= 0) {
      clearTarget(framebuffer);
      return;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glDisable(GL_BLEND);
    glViewport(0, 0, targetWidth_, targetHeight_);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glEnable(GL_SCISSOR_TEST);
    const VideoRect bars[] = {
        {0, 0, targetWidth_, picture.top},                               // above
        {0, picture.bottom, targetWidth_, targetHeight_},                // below
        {0, picture.top, picture.left, picture.bottom},                  // left
        {picture.right, picture.top, targetWidth_, picture.bottom},      // right
    };
    for (const VideoRect& bar : bars) {
      if (bar.width() <= 0 || bar.height() <= 0) continue;
      glScissor(bar.left, flippedBottom(bar), bar.width(), bar.height());
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
  }

  // Rectangles are top-down; GL's window origin is bottom-left.
  int flippedBottom(const VideoRect& rect) const { return targetHeight_ - rect.bottom; }

  PresentStatus drawPicture(const PresentOptions& options) {
    init();
    if (context_.occluded()) return PresentStatus::Occluded;
    if (!haveTarget_ || !hasPicture_) return PresentStatus::Failed;
    if (stillDrawing()) return PresentStatus::StillDrawing;
    drainErrors();
    VideoRect source = source_;
    if (source.width() <= 0 || source.height() <= 0) {
      source = {0, 0, planes_[0].width, planes_[0].height};
    }
    const bool exact =
        destination_.width() == source.width() && destination_.height() == source.height();
    if (!ensureVideoProgram(exact)) return PresentStatus::Failed;
    // Without its program the picture is shown unsharpened; the build is tried next frame. A
    // driver without texture gather sharpens 1:1 pictures with the filtered variant.
    bool sharpenExact = exact && !exactSharpenRefused_;
    bool sharpen = false;
    if (options.sharpen) {
      sharpen = ensureSharpenProgram(sharpenExact);
      if (!sharpen && sharpenExact) {
        exactSharpenRefused_ = true;
        sharpenExact = false;
        sharpen = ensureSharpenProgram(false);
      }
    }
    const PictureProgram& program =
        sharpen ? sharpenProgram_[sharpenExact] : videoProgram_[exact];

    glBindVertexArray(vao_);
    const bool picture = destination_.width() > 0 && destination_.height() > 0;
    // A 1:1 picture is composed on a canvas of its own where only what changed is drawn again,
    // and the canvas goes to the target as a plain copy: a desktop where little moves then
    // costs the software rasteriser a copy a frame instead of the whole conversion. A picture
    // that changed mostly is drawn straight to the target.
    const double sourceArea = static_cast<double>(source.width()) * source.height();
    const bool smallChange =
        static_cast<double>(std::max(0, changed_.width())) * std::max(0, changed_.height()) <=
        kCanvasChangeShare * sourceArea;
    const CanvasKey key{targetWidth_, targetHeight_, destination_, source, program.id};
    if (picture && exact && smallChange && ensureCanvas()) {
      if (!canvasValid_ || !(key == canvasKey_)) {
        clearAround(destination_, canvasFbo_);
        drawQuad(program, source, nullptr);
      } else if (changed_.width() > 0 && changed_.height() > 0) {
        // Sharpening reads one pixel around, chroma filtering two: redraw a margin with it.
        constexpr int kMargin = 4;
        const VideoRect region{
            std::max(changed_.left - kMargin, source.left) - source.left + destination_.left,
            std::max(changed_.top - kMargin, source.top) - source.top + destination_.top,
            std::min(changed_.right + kMargin, source.right) - source.left + destination_.left,
            std::min(changed_.bottom + kMargin, source.bottom) - source.top + destination_.top};
        glBindFramebuffer(GL_FRAMEBUFFER, canvasFbo_);
        if (region.width() > 0 && region.height() > 0) drawQuad(program, source, &region);
      }
      canvasKey_ = key;
      canvasValid_ = true;
      glBindFramebuffer(GL_READ_FRAMEBUFFER, canvasFbo_);
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
      glBlitFramebuffer(0, 0, targetWidth_, targetHeight_, 0, 0, targetWidth_, targetHeight_,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    } else {
      canvasValid_ = false;
      clearAround(destination_, 0);
      if (picture) drawQuad(program, source, nullptr);
    }
    changed_ = {};

    if (options.cursor) drawCursor(*options.cursor);
    if (options.overlayStrip && validBgra(*options.overlayStrip)) {
      blitImage(stripTexture_, *options.overlayStrip, 0);
    }
    return finish();
  }

  // The picture into the bound framebuffer's destination rectangle; with `only`, just that
  // part of the target is shaded.
  void drawQuad(const PictureProgram& program, const VideoRect& source, const VideoRect* only) {
    glViewport(destination_.left, flippedBottom(destination_), destination_.width(),
               destination_.height());
    glUseProgram(program.id);
    const auto texW = static_cast<float>(planes_[0].width);
    const auto texH = static_cast<float>(planes_[0].height);
    const float scaleU = static_cast<float>(source.width()) / texW;
    const float scaleV = static_cast<float>(source.height()) / texH;
    glUniform2f(program.uvOrigin, static_cast<float>(source.left) / texW,
                static_cast<float>(source.top) / texH);
    glUniform2f(program.uvScale, scaleU, scaleV);
    // One target pixel, in the picture's texture coordinates.
    glUniform2f(program.texelStep, scaleU / static_cast<float>(destination_.width()),
                scaleV / static_cast<float>(destination_.height()));
    const bool planar = layout_ == PlaneLayout::I420;
    glUniform1i(program.planar, planar ? 1 : 0);
    for (int i = 0; i < (planar ? 3 : 2); ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, planes_[i].id);
    }
    // A sampler left without a texture reads black; the NV12 shader never reads unit 2.
    glActiveTexture(GL_TEXTURE0);
    if (only != nullptr) {
      glEnable(GL_SCISSOR_TEST);
      glScissor(only->left, flippedBottom(*only), only->width(), only->height());
    }
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisable(GL_SCISSOR_TEST);
  }

  // The canvas of 1:1 pictures, following the target size.
  bool ensureCanvas() {
    if (canvasFbo_ != 0 && canvasTexture_.width == targetWidth_ &&
        canvasTexture_.height == targetHeight_) {
      return true;
    }
    canvasValid_ = false;
    deleteFramebuffer(canvasFbo_);
    deleteTexture(canvasTexture_);
    glGenTextures(1, &canvasTexture_.id);
    ++live_.textures;
    glBindTexture(GL_TEXTURE_2D, canvasTexture_.id);
    setSampling(GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, targetWidth_, targetHeight_, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    canvasTexture_.width = targetWidth_;
    canvasTexture_.height = targetHeight_;
    glGenFramebuffers(1, &canvasFbo_);
    ++live_.framebuffers;
    glBindFramebuffer(GL_FRAMEBUFFER, canvasFbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           canvasTexture_.id, 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!complete) {
      deleteFramebuffer(canvasFbo_);
      deleteTexture(canvasTexture_);
    }
    return complete;
  }

  void drawCursor(const CursorSprite& sprite) {
    if (!validBgra(sprite.image) || sprite.width <= 0 || sprite.height <= 0) return;
    if (!ensureCursorProgram()) return;  // built again on the next frame
    // One texture for the life of the presenter, re-specified in place.
    if (!cursorUploaded_ || sprite.imageRevision != cursorRevision_ ||
        sprite.image.width != cursorTexture_.width ||
        sprite.image.height != cursorTexture_.height) {
      uploadBgra(cursorTexture_, sprite.image, GL_LINEAR);
      cursorRevision_ = sprite.imageRevision;
      cursorUploaded_ = true;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, targetWidth_, targetHeight_);
    if (sprite.clip) {
      glEnable(GL_SCISSOR_TEST);
      glScissor(sprite.clip->left, flippedBottom(*sprite.clip), sprite.clip->width(),
                sprite.clip->height());
    }
    glEnable(GL_BLEND);
    if (sprite.blend == CursorBlend::Premultiplied) {
      glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    }
    glUseProgram(cursorProgram_);
    glUniform4f(cursorRect_, sprite.x, sprite.y, sprite.width, sprite.height);
    glUniform2f(cursorViewport_, static_cast<float>(targetWidth_),
                static_cast<float>(targetHeight_));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, cursorTexture_.id);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
  }

  // Copies `image` 1:1 to the target's top-left corner (no shader involved).
  bool blitImage(Texture& texture, const BgraView& image, GLuint framebuffer) {
    if (!validBgra(image)) return false;
    uploadBgra(texture, image, GL_NEAREST);
    if (readFbo_ == 0) {
      glGenFramebuffers(1, &readFbo_);
      ++live_.framebuffers;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFbo_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.id,
                           0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    // Source row 0 is the image's top row: mapping it to the target's top flips it upright.
    glBlitFramebuffer(0, 0, image.width, image.height, 0, targetHeight_, image.width,
                      targetHeight_ - image.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    return true;
  }

  PresentStatus finish() {
    glBindVertexArray(0);
    if (drainErrors()) return PresentStatus::Failed;
    context_.swap();
    fence_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();  // so that the fence can signal without anyone waiting on it
    return PresentStatus::Presented;
  }

  GlContext& context_;
  LogFn log_;
  GlShaderTexts shaders_;
  GlObjectCounts live_;
  bool initialised_ = false;
  GLint maxTextureSize_ = 0;
  GLuint vao_ = 0;
  GLsync fence_ = nullptr;

  bool haveTarget_ = false;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  VideoRect source_;
  VideoRect destination_;

  Texture planes_[3];
  PlaneLayout layout_ = PlaneLayout::Nv12;
  bool hasPicture_ = false;

  PictureProgram videoProgram_[2];    // [exact]
  PictureProgram sharpenProgram_[2];  // [exact]
  bool exactSharpenRefused_ = false;

  // What a canvas holds: drawn for this target, these rectangles and this program.
  struct CanvasKey {
    int width = 0, height = 0;
    VideoRect destination, source;
    GLuint program = 0;
    bool operator==(const CanvasKey&) const = default;
  };
  // Above this share of the picture changed, drawing straight to the target is cheaper.
  static constexpr double kCanvasChangeShare = 0.5;
  Texture canvasTexture_;
  GLuint canvasFbo_ = 0;
  bool canvasValid_ = false;
  CanvasKey canvasKey_;
  VideoRect changed_;  // picture pixels changed since the last draw
  std::vector<uint8_t> copy_[3];
  int copyRowBytes_[3] = {0, 0, 0};
  int copyRows_[3] = {0, 0, 0};
  bool copyValid_ = false;
  GLuint cursorProgram_ = 0;
  GLint cursorRect_ = -1, cursorViewport_ = -1;
  Texture cursorTexture_;
  uint64_t cursorRevision_ = 0;
  bool cursorUploaded_ = false;
  Texture stripTexture_;
  Texture imageTexture_;
  GLuint readFbo_ = 0;
};

}  // namespace

GlShaderTexts GlShaderTexts::standard() {
  return {kVideoVs, kVideoFs, kVideoVs, kSharpenFs, kCursorVs, kCursorFs};
}

std::unique_ptr<VideoPresenter> createGlPresenterWithShaders(GlContext& context,
                                                             VideoPresenter::LogFn log,
                                                             GlShaderTexts shaders) {
  return std::make_unique<VideoPresenterGl>(context, std::move(log), std::move(shaders));
}

std::unique_ptr<VideoPresenter> VideoPresenter::createGl(GlContext& context, LogFn log) {
  return createGlPresenterWithShaders(context, std::move(log), GlShaderTexts::standard());
}

}  // namespace quendix::platform::gui
